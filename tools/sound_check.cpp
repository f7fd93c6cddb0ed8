// SPDX-License-Identifier: MIT
// Sound names for the tolv command: see sound_check.h.
#include "tools/sound_check.h"

#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/format_tune.h"
#include "platform/profile/files.h"
#include "platform/kernel/host.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"
#include "platform/profile/profile.h"
#include "platform/desktop/soundtheme.h"
#include "platform/window/window.h"
#include "shell/desktop_watch.h"
#include "tools/tool.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

// The flags and block the service's wave opener passes for a file.
enum : uint32_t { ToolWaveOpenFlags = MmioRead | MmioDenyNone };

static MmioOpenProc ToolMmioOpen;
static MmioCloseProc ToolMmioClose;

// Loads the file-I/O library once. 1 when both entries are there; 0 with
// the reason in `reason`.
static int LoadFileIo(char *reason)
{
    if (ToolMmioOpen && ToolMmioClose)
        return 1;
    char failName[260] = "";
    uint32_t module = 0;
    uint32_t rc = ModuleLoad(failName, sizeof failName, "MMIO", &module);
    if (rc != HostOk) {
        snprintf(reason, SoundReasonBytes, "the file-I/O library (%s) cannot be loaded: %s", failName,
                 HostResultText(rc));
        return 0;
    }
    void *open = nullptr, *close = nullptr;
    if (ModuleQueryProc(module, "mmioOpen", &open) != HostOk || ModuleQueryProc(module, "mmioClose", &close) != HostOk) {
        snprintf(reason, SoundReasonBytes, "the file-I/O library lacks mmioOpen or mmioClose");
        ModuleFree(module);
        return 0;
    }
    ToolMmioOpen = reinterpret_cast<MmioOpenProc>(open);
    ToolMmioClose = reinterpret_cast<MmioCloseProc>(close);
    return 1;
}

// Opens `dosName` as the wave opener does with a file: 1 when it opens,
// with its format in `detail`.
static int OpensAsWave(const char *dosName, char *detail)
{
    if (!LoadFileIo(detail))
        return 0;
    WaveOpenInfo info = {};
    info.IoProc = MmioProcWave;
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageFile;
    uint32_t handle = ToolMmioOpen(dosName, &info, ToolWaveOpenFlags);
    if (handle == 0) {
        snprintf(detail, SoundReasonBytes, "the file-I/O library cannot read it as audio");
        return 0;
    }
    uint32_t rateHz = 0, channels = 0;
    uint64_t frames = 0;
    void *format = nullptr;
    uint32_t module = 0;
    char failName[16];
    // The format entry is optional for this check; take it when it is there.
    if (ModuleLoad(failName, sizeof failName, "MMIO", &module) == HostOk) {
        if (ModuleQueryProc(module, "MmioElementFormat", &format) == HostOk)
            reinterpret_cast<uint32_t (*)(uint32_t, uint32_t *, uint32_t *, uint64_t *)>(format)(handle, &rateHz,
                                                                                                 &channels, &frames);
        ModuleFree(module);
    }
    ToolMmioClose(handle, 0);
    if (rateHz)
        snprintf(detail, SoundReasonBytes, "a wave: %u Hz, %u channel%s, %.2f s", rateHz, channels,
                 channels == 1 ? "" : "s", double(frames) / double(rateHz));
    else
        snprintf(detail, SoundReasonBytes, "a wave");
    return 1;
}

// Reads the tune as the service's loader does. 1 when the section is found
// and holds a note, with a summary in `detail`; 0 with the reason.
static int ParsesAsTune(const char *path, const char *section, char *detail)
{
    FILE *file = FileOpenTextStream(path, TuneFileCapBytes);
    if (!file) {
        snprintf(detail, SoundReasonBytes, "the tune file cannot be opened");
        return 0;
    }
    TuneSection parsed;
    TuneParse(TuneReadStreamLine, file, section, &parsed, nullptr);
    fclose(file);
    char wanted[TextBufferBytes];
    TextCopy(wanted, sizeof wanted, section);
    TextTrimSpaces(wanted);
    if (!parsed.Found) {
        if (wanted[0])
            snprintf(detail, SoundReasonBytes, "the tune parser finds no section \"%s\"", wanted);
        else
            snprintf(detail, SoundReasonBytes, "the tune parser finds no section header (a line with \":\")");
        return 0;
    }
    if (parsed.NoteCount == 0) {
        snprintf(detail, SoundReasonBytes, "the tune section%s%s%s holds no note", wanted[0] ? " \"" : "", wanted,
                 wanted[0] ? "\"" : "");
        return 0;
    }
    snprintf(detail, SoundReasonBytes, "a tune: %s%s%s%u sounds", wanted[0] ? "section \"" : "", wanted,
             wanted[0] ? "\", " : "first section, ", parsed.NoteCount);
    return 1;
}

// The sound theme the service looks theme: names up in: the profile's
// "Theme" (trimmed, default desktop), where desktop takes the theme the
// display's XSETTINGS manager publishes, else freedesktop.
void ReadSoundThemeSetting(char *theme, uint32_t themeSizeBytes, char *origin, uint32_t originSizeBytes)
{
    char value[TextBufferBytes];
    snprintf(value, sizeof value, "%s", DesktopThemeKeyword);
    ProfilePlace place;
    if (LocateServiceProfile(&place) && place.Exists) {
        uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place.DosPath);
        if (profile != 0) {
            ProfileReadString(profile, AppAlarmSoundsData, "Theme", DesktopThemeKeyword, value, sizeof value);
            ProfileClose(profile);
        }
    }
    TextTrimSpaces(value);
    DesktopSoundSettings desktop;
    DesktopSettingsOnce(&desktop);
    DesktopThemeInForce(value, &desktop, theme, themeSizeBytes, origin, originSizeBytes);
}

int DesktopSettingsOnce(DesktopSoundSettings *settings)
{
    static int asked = 0, found = -1;
    static DesktopSoundSettings kept;
    if (!asked) {
        found = DesktopSettingsFetchBounded(nullptr, &kept, 1500);
        asked = 1;
    }
    *settings = kept;
    return found;
}

// A theme: name resolved as the service resolves it, into `path`. 1, or 0
// with the reason in `check->Detail`.
static int ResolveThemeName(const char *id, char *path, uint32_t pathSizeBytes, SoundCheck *check)
{
    char theme[TextBufferBytes];
    ReadSoundThemeSetting(theme, sizeof theme, nullptr, 0);
    uint32_t rc = SoundThemeResolve(theme, id, check->Resolved, sizeof check->Resolved);
    if (rc == HostOk && strlen(check->Resolved) < pathSizeBytes) {
        snprintf(check->Theme, sizeof check->Theme, "%s", theme);
        TextCopy(path, pathSizeBytes, check->Resolved);
        return 1;
    }
    char chain[512];
    SoundThemeChainNames(theme, chain, sizeof chain);
    if (rc == HostErrorInvalidParameter)
        snprintf(check->Detail, sizeof check->Detail,
                 "\"%s\" is not a sound name (lower-case letters, digits, '-', '_' and '.' only)", id);
    else if (rc == HostErrorSoundDisabled)
        snprintf(check->Detail, sizeof check->Detail, "the sound theme switches \"%s\" off (%s): it answers as a "
                 "missing file", id, check->Resolved);
    else
        snprintf(check->Detail, sizeof check->Detail,
                 "no sound \"%s\" (nor a shorter id) in the sound themes searched (%s) or unthemed, under "
                 "$XDG_DATA_HOME/sounds or $XDG_DATA_DIRS",
                 id, chain[0] ? chain : "none installed");
    check->Resolved[0] = 0;
    return 0;
}

int CheckSoundName(const char *fileName, SoundCheck *check)
{
    memset(check, 0, sizeof *check);
    char path[TextBufferBytes];
    check->Kind = IsTuneFileName(fileName) ? SoundKindTune : SoundKindWave;
    const char *themeId = SoundThemeEntryId(fileName);
    if (themeId != nullptr) {
        // The service never takes a theme: name for a tune: it opens the
        // file the theme gives as a wave.
        if (!ResolveThemeName(themeId, path, sizeof path, check))
            return 0;
        check->Kind = SoundKindWave;
    } else if (check->Kind == SoundKindTune)
        TuneSplitName(fileName, path, check->Section);
    else
        TextCopy(path, sizeof path, fileName);

    uint32_t rc = PathMap(path, check->Resolved, sizeof check->Resolved);
    if (rc != HostOk) {
        check->Resolved[0] = 0;
        snprintf(check->Detail, sizeof check->Detail, "%s names no file: %s", path,
                 rc == HostErrorPathNotFound ? "its drive is not mapped (set TOLV_DRIVE_<letter>)"
                                             : HostResultText(rc));
        return 0;
    }
    struct stat st;
    if (stat(check->Resolved, &st) != 0) {
        snprintf(check->Detail, sizeof check->Detail, "%s: %s", check->Resolved, strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(check->Detail, sizeof check->Detail, "%s is not a regular file", check->Resolved);
        return 0;
    }
    check->Exists = 1;
    check->SizeBytes = uint64_t(st.st_size);

    // The service tries a tune first, then the wave opener, for any name.
    char tuneDetail[SoundReasonBytes] = "";
    if (check->Kind == SoundKindTune && ParsesAsTune(path, check->Section, tuneDetail)) {
        snprintf(check->Detail, sizeof check->Detail, "%s", tuneDetail);
        check->Opens = 1;
        check->OpensAsTune = 1;
        return 1;
    }
    char waveDetail[SoundReasonBytes] = "";
    if (OpensAsWave(path, waveDetail)) {
        if (check->Theme[0])
            snprintf(check->Detail, sizeof check->Detail, "%s (sound theme \"%s\")", waveDetail, check->Theme);
        else
            snprintf(check->Detail, sizeof check->Detail, "%s", waveDetail);
        check->Opens = 1;
        return 1;
    }
    if (check->Kind == SoundKindTune)
        snprintf(check->Detail, sizeof check->Detail, "%s: %s, and %s", check->Resolved, tuneDetail, waveDetail);
    else
        snprintf(check->Detail, sizeof check->Detail, "%s: %s", check->Resolved, waveDetail);
    return 0;
}

// Rewrites the absolute Linux path `path` in place without "." and ".."
// components or repeated slashes.
static void NormalisePath(char *path)
{
    char out[SoundPathBytes];
    size_t used = 0;
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        size_t length = end ? size_t(end - p) : strlen(p);
        if (length == 0)
            break;
        if (length == 1 && p[0] == '.') {
        } else if (length == 2 && p[0] == '.' && p[1] == '.') {
            while (used > 0 && out[used - 1] != '/')
                used--;
            if (used > 0)
                used--;
        } else if (used + 1 + length < sizeof out) {
            out[used++] = '/';
            memcpy(out + used, p, length);
            used += length;
        }
        p += length;
    }
    if (used == 0)
        out[used++] = '/';
    out[used] = 0;
    strcpy(path, out);
}

// The Linux directory of drive C:, resolved through symlinks when it exists.
static int DriveCRoot(char *root)
{
    char mapped[SoundPathBytes];
    if (PathMap("C:\\", mapped, sizeof mapped) != HostOk)
        return 0;
    char resolved[PATH_MAX];
    if (realpath(mapped, resolved) && strlen(resolved) < SoundPathBytes)
        strcpy(root, resolved);
    else
        strcpy(root, mapped);
    NormalisePath(root);
    return 1;
}

int StoredSoundName(const char *typed, char *stored, uint32_t storedSizeBytes, char *reason)
{
    if (typed[0] == 0) {
        snprintf(reason, SoundReasonBytes, "the file name is empty (use 'tolv entry remove' for no sound)");
        return 0;
    }
    // A sound-theme name is resolved by the service at its own time: kept as typed.
    if (const char *id = SoundThemeEntryId(typed)) {
        if (!SoundThemeIsValidId(id)) {
            snprintf(reason, SoundReasonBytes, "\"%s\" is not a sound-theme id (a sound name such as dialog-warning: "
                     "lower-case letters, digits, '-', '_' and '.')", id);
            return 0;
        }
        if (strlen(typed) >= storedSizeBytes) {
            snprintf(reason, SoundReasonBytes, "the file name is longer than %u characters", storedSizeBytes - 1);
            return 0;
        }
        strcpy(stored, typed);
        return 1;
    }
    if (PathDriveLetter(typed) != 0) {
        if (strlen(typed) >= storedSizeBytes) {
            snprintf(reason, SoundReasonBytes, "the file name is longer than %u characters", storedSizeBytes - 1);
            return 0;
        }
        strcpy(stored, typed);
        return 1;
    }

    // A tune keeps its section suffix apart from the path.
    char path[TextBufferBytes], section[TextBufferBytes];
    const char *suffix = "";
    if (IsTuneFileName(typed)) {
        TuneSplitName(typed, path, section);
        suffix = typed + strlen(path);
    } else
        TextCopy(path, sizeof path, typed);
    for (char *p = path; *p; p++) {
        if (TextIsLeadByte((unsigned char)*p) && p[1]) {
            p++;   // a backslash byte inside a double-byte character is no separator
            continue;
        }
        if (*p == '\\')   // the service takes both as separators
            *p = '/';
    }

    char absolute[SoundPathBytes];
    if (path[0] == '/')
        snprintf(absolute, sizeof absolute, "%s", path);
    else {
        char cwd[SoundPathBytes];
        if (!getcwd(cwd, sizeof cwd)) {
            snprintf(reason, SoundReasonBytes, "the current directory cannot be read: %s", strerror(errno));
            return 0;
        }
        snprintf(absolute, sizeof absolute, "%s/%s", cwd, path);
    }
    NormalisePath(absolute);
    char resolved[PATH_MAX];
    if (realpath(absolute, resolved) && strlen(resolved) < sizeof absolute)
        strcpy(absolute, resolved);

    char name[SoundPathBytes];
    char root[SoundPathBytes];
    size_t rootLength = DriveCRoot(root) ? strlen(root) : 0;
    if (rootLength > 1 && strncmp(absolute, root, rootLength) == 0 &&
        (absolute[rootLength] == '/' || absolute[rootLength] == 0)) {
        snprintf(name, sizeof name, "C:\\%s", absolute + rootLength + (absolute[rootLength] == '/'));
        for (char *p = name + 3; *p; p++)
            if (*p == '/')
                *p = '\\';
    } else
        snprintf(name, sizeof name, "%s", absolute);
    if (strlen(name) + strlen(suffix) >= storedSizeBytes) {
        snprintf(reason, SoundReasonBytes, "%s%s is longer than the %u characters an entry's file name holds", name,
                 suffix, storedSizeBytes - 1);
        return 0;
    }
    snprintf(stored, storedSizeBytes, "%s%s", name, suffix);
    return 1;
}
