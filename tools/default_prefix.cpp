// SPDX-License-Identifier: MIT
// The default prefix: the profile, the project's own tunes and chime, and
// the system values that a first run (or `tolv init`) lays out.
#include "config/format_text.h"
#include "config/sound_config.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/profile/profile.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"
#include "tools/default_files.h"
#include "tools/tool.h"
#include "shell/service_manager.h"

#include <sndfile.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- The default prefix ------------------------------------------------------------

struct DefaultEntry {
    uint32_t Code;
    const char *Value;
};

// The project's own sounds for the usual codes; the tune files are laid out
// under C:\SOUNDS by EnsureDefaultPrefix.
static const DefaultEntry DefaultEntries[] = {
    {0, "C:\\SOUNDS\\WARNING.$$A#Warning#70"},
    {1, "C:\\SOUNDS\\NOTE.$$A#Note#70"},
    {2, "C:\\SOUNDS\\ERROR.$$A#Error#70"},
    {3, "C:\\SOUNDS\\EVENTS.$$A+Question#Question#70"},
    {4, "C:\\SOUNDS\\EVENTS.$$A+Information#Information#70"},
    {5, "C:\\SOUNDS\\EVENTS.$$A+Attention#Attention#70"},
    {6, "C:\\SOUNDS\\EVENTS.$$A+Done#Done#70"},
    {7, "C:\\SOUNDS\\STARTUP.$$A#Start-up#70"},
    {8, "C:\\SOUNDS\\CHIME.WAV#Chime#70"},
};

// The project's own wave: a two-partial bell that fades over 0.6 s, small
// enough to be held in memory when a preloaded code names it.
static int WriteChime(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        return 1;
    const int RateHz = 22050, Frames = RateHz * 6 / 10;
    static short samples[Frames];
    for (int i = 0; i < Frames; i++) {
        double t = double(i) / RateHz;
        double envelope = exp(-6.0 * t) * (i < 64 ? i / 64.0 : 1.0);
        double v = 0.6 * sin(2 * M_PI * 880 * t) + 0.3 * sin(2 * M_PI * 1320 * t) + 0.1 * sin(2 * M_PI * 2640 * t);
        samples[i] = short(v * envelope * 20000);
    }
    SF_INFO info = {};
    info.samplerate = RateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int32_t fd = -1;
    char refused[512] = "";
    uint32_t rc = FileOpenForWrite(path, FileWritePrivate, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd, refused,
                                   sizeof refused);
    if (rc != HostOk) {
        fprintf(stderr, "%stolv: cannot write %s: %s%s%s\n", ErrorLinePrefix(LineError), path, HostResultText(rc), refused[0] ? ": " : "", refused);
        return 0;
    }
    SNDFILE *f = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (f == nullptr) {
        fprintf(stderr, "%stolv: cannot write %s: %s\n", ErrorLinePrefix(LineError), path, sf_strerror(nullptr));
        close(fd);
        unlink(path);
        return 0;
    }
    sf_count_t written = sf_writef_short(f, samples, Frames);
    if (sf_close(f) == 0 && written == Frames)
        return 1;
    fprintf(stderr, "%stolv: cannot write %s: %s\n", ErrorLinePrefix(LineError), path, strerror(errno ? errno : EIO));
    unlink(path);
    return 0;
}

// Creates `path` and any missing parents (a fresh account may have no
// ~/.local/share yet).
static int MakeDirectory(const char *path)
{
    char partial[1200];
    snprintf(partial, sizeof partial, "%s", path);
    for (char *p = partial + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(partial, 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "%stolv: cannot create %s: %s\n", ErrorLinePrefix(LineError), partial, strerror(errno));
            return 0;
        }
        *p = '/';
    }
    if (mkdir(partial, 0700) == 0 || errno == EEXIST)
        return 1;
    fprintf(stderr, "%stolv: cannot create %s: %s\n", ErrorLinePrefix(LineError), path, strerror(errno));
    return 0;
}

// Writes a new file; one that exists already is left alone. 1 when the
// file is there afterwards; `*created` tells whether this call made it.
static int WriteNewFile(const char *path, const unsigned char *bytes, uint32_t sizeBytes, int *created)
{
    *created = 0;
    struct stat st;
    if (lstat(path, &st) == 0)
        return 1;
    int32_t fd = -1;
    char refused[512] = "";
    uint32_t rc = FileOpenForWrite(path, FileWritePrivate, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd, refused,
                                   sizeof refused);
    if (rc != HostOk) {
        fprintf(stderr, "%stolv: cannot create %s: %s%s%s\n", ErrorLinePrefix(LineError), path, HostResultText(rc), refused[0] ? ": " : "",
                refused);
        return 0;
    }
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(path);
        fprintf(stderr, "%stolv: cannot create %s: %s\n", ErrorLinePrefix(LineError), path, strerror(errno));
        return 0;
    }
    size_t written = fwrite(bytes, 1, sizeBytes, f);
    int error = written == sizeBytes ? 0 : errno;
    if (fclose(f) != 0 && error == 0)
        error = errno ? errno : EIO;
    if (written != sizeBytes || error) {
        fprintf(stderr, "%stolv: cannot write %s: %s\n", ErrorLinePrefix(LineError), path, strerror(error ? error : EIO));
        unlink(path);
        return 0;
    }
    *created = 1;
    return 1;
}

// Where the freedesktop sound theme is installed, the standard codes sound
// its sounds (a theme: name, looked up in the theme in force); each id the
// installed theme lacks keeps the project's tune. Ids in order of preference.
struct ThemeDefault {
    uint32_t Code;
    const char *Ids[2];
    const char *Description;
};

static const ThemeDefault ThemeDefaults[] = {
    {0, {"dialog-warning", nullptr}, "Warning"},
    {1, {"dialog-information", nullptr}, "Note"},
    {2, {"dialog-error", nullptr}, "Error"},
    {3, {"window-question", nullptr}, "Question"},   // 0.5 s
    {4, {"message", nullptr}, "Information"},        // 0.3 s
    {7, {"service-login", "desktop-login"}, "Start-up"},
};

// The theme: value for `code` when the installed freedesktop theme itself
// has one of its ids: 1 with `value` filled, else 0.
static int ThemeValueFor(uint32_t code, char *value, uint32_t valueSizeBytes)
{
    for (const ThemeDefault &d : ThemeDefaults) {
        if (d.Code != code)
            continue;
        for (const char *id : d.Ids) {
            char path[1024];
            // Found in the freedesktop theme, not in a shorter id or unthemed.
            if (id == nullptr || SoundThemeResolve(SoundThemeDefault, id, path, sizeof path) != HostOk)
                continue;
            char tail[200];
            snprintf(tail, sizeof tail, "/sounds/%s/", SoundThemeDefault);
            const char *base = strrchr(path, '/');
            if (strstr(path, tail) == nullptr || base == nullptr || strncmp(base + 1, id, strlen(id)) != 0 ||
                base[1 + strlen(id)] != '.')
                continue;
            snprintf(value, valueSizeBytes, "%s%s#%s#70", SoundThemePrefix, id, d.Description);
            return 1;
        }
    }
    return 0;
}

// Writes the default profile at `dosPath` (which does not exist). Tells in
// `themed` how many codes got the theme's sounds.
static int WriteDefaultProfile(const char *dosPath, const char *linuxPath, uint32_t *themed)
{
    errno = 0;
    *themed = 0;
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), dosPath);
    int ok = profile != 0;
    ok = ok && ProfileWriteString(profile, AppAlarmSoundsData, "EnableSounds", "TRUE");
    ok = ok && ProfileWriteString(profile, AppAlarmSoundsData, "Volume", "70");
    ok = ok && ProfileWriteString(profile, AppAlarmSoundsData, "ApplyVolumeToAll", "TRUE");
    ok = ok && ProfileWriteString(profile, AppAlarmSoundsData, "Theme", DesktopThemeKeyword);
    char index[1024];
    int haveTheme = SoundThemeFindIndex(SoundThemeDefault, index, sizeof index) == HostOk;
    for (const DefaultEntry &e : DefaultEntries) {
        char key[12], value[300];
        snprintf(key, sizeof key, "%u", e.Code);
        if (haveTheme && ThemeValueFor(e.Code, value, sizeof value))
            (*themed)++;
        else
            snprintf(value, sizeof value, "%s", e.Value);
        ok = ok && ProfileWriteString(profile, AppAlarmSounds, key, value);
    }
    int error = errno;
    if (profile)
        ProfileClose(profile);
    if (!ok)
        fprintf(stderr, "%stolv: cannot write the default profile %s: %s\n", ErrorLinePrefix(LineError), linuxPath,
                error ? strerror(error) : "the profile store refused it");
    return ok;
}

int EnsureDefaultPrefix(int verbose, int restoreAll)
{
    ProfilePlace place;
    int located = LocateServiceProfile(&place);
    if (!located && place.Dangling) {
        // Never write through a link whose target is gone: it may be on a
        // disk that is not mounted yet.
        fprintf(stderr, "%stolv: %s; it is left as it is\n", ErrorLinePrefix(LineWarning), place.Problem);
        return 0;
    }
    if (!restoreAll && (place.Exists || place.FromMultimediaBase || place.TooLarge))
        return 1;
    char prefix[512], path[1200];
    if (PathMap("C:\\", path, sizeof path) != HostOk || SessionPrefixDir(prefix, sizeof prefix) != HostOk) {
        fprintf(stderr, "%stolv: cannot find drive C: (set TOLV_PREFIX or TOLV_DRIVE_C)\n", ErrorLinePrefix(LineError));
        return 0;
    }
    const char *driveC = getenv("TOLV_DRIVE_C");
    char driveRoot[600];
    snprintf(driveRoot, sizeof driveRoot, "%s", driveC ? driveC : "");
    if (!driveC) {
        if (!MakeDirectory(prefix))
            return 0;
        snprintf(driveRoot, sizeof driveRoot, "%s/drive_c", prefix);
    }
    if (!MakeDirectory(driveRoot))
        return 0;
    snprintf(path, sizeof path, "%s/SOUNDS", driveRoot);
    if (!MakeDirectory(path))
        return 0;
    int restored = 0, created = 0;
    for (const DefaultFile *f = DefaultFiles; f->Name; f++) {
        snprintf(path, sizeof path, "%s/SOUNDS/%s", driveRoot, f->Name);
        if (!WriteNewFile(path, f->Bytes, f->SizeBytes, &created))
            return 0;
        if (created && verbose && restoreAll)
            fprintf(stderr, "%stolv: restored %s\n", ErrorLinePrefix(LineInfo), path);
        restored += created;
    }
    snprintf(path, sizeof path, "%s/SOUNDS/CHIME.WAV", driveRoot);
    struct stat st;
    int chimeMissing = lstat(path, &st) != 0;
    if (!WriteChime(path))
        return 0;
    if (chimeMissing && verbose && restoreAll)
        fprintf(stderr, "%stolv: restored %s\n", ErrorLinePrefix(LineInfo), path);
    restored += chimeMissing;

    // The user's own profile (MMBASE) is never laid out, nor one that is
    // there in any form. Its directory may have been made just now.
    located = LocateServiceProfile(&place);
    if (located && !place.Exists && !place.FromMultimediaBase) {
        uint32_t themed = 0;
        if (!WriteDefaultProfile(place.DosPath, place.LinuxPath, &themed))
            return 0;
        restored++;
        if (verbose)
            fprintf(stderr, "%stolv: created the default profile %s (%s)\n", ErrorLinePrefix(LineInfo), place.LinuxPath,
                    themed ? "the freedesktop sound theme's sounds for the standard codes, the project's tunes for "
                             "the others"
                           : "the project's tunes: the freedesktop sound theme is not installed");
    } else if (!located && verbose && restoreAll && !place.TooLarge)
        fprintf(stderr, "%stolv: %s\n", ErrorLinePrefix(LineWarning), place.Problem);
    else if (place.FromMultimediaBase && !place.Exists && verbose && restoreAll)
        fprintf(stderr, "%stolv: MMBASE names the profile %s, which is not there; it is yours to create\n", ErrorLinePrefix(LineWarning),
                place.LinuxPath);
    char systemPath[700];
    snprintf(systemPath, sizeof systemPath, "%s/system.ini", prefix);
    int systemMissing = lstat(systemPath, &st) != 0;
    if (!EnsureSystemValuesFile(verbose))
        return 0;
    restored += systemMissing;
    if (verbose && restoreAll && restored == 0)
        fprintf(stderr, "%stolv: every default file is in place; nothing changed\n", ErrorLinePrefix(LineInfo));
    return 1;
}
