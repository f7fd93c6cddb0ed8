// SPDX-License-Identifier: MIT
// The checked store of the tools: see profile_edit.h. Every value is checked
// before anything is written, so a refused edit leaves the profile byte for
// byte as it was; an edit for a missing default profile lays it out first.
#include "tools/profile_edit.h"

#include "config/format_entry.h"
#include "config/format_text.h"
#include "config/sound_config.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "platform/profile/files.h"
#include "platform/profile/profile.h"
#include "platform/window/window.h"
#include "record/state.h"
#include "service/report.h"
#include "tools/sound_check.h"
#include "tools/tool.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

int LocateServiceProfile(ProfilePlace *place)
{
    memset(place, 0, sizeof *place);
    const char *value = nullptr;
    char base[260];
    if (EnvironmentLookup("MMBASE", &value) != HostOk)
        value = nullptr;
    place->FromMultimediaBase = value != nullptr;
    MultimediaBaseFromValue(value, base);
    if (!BuildProfilePath(base, place->DosPath)) {
        snprintf(place->Problem, sizeof place->Problem, "MMBASE (%.100s...) is too long to name a profile", base);
        return 0;
    }
    uint32_t rc = PathMap(place->DosPath, place->LinuxPath, sizeof place->LinuxPath);
    if (rc != HostOk) {
        snprintf(place->Problem, sizeof place->Problem, "the profile %s maps to no file: %s", place->DosPath,
                 rc == HostErrorPathNotFound ? "its drive is not mapped" : HostResultText(rc));
        return 0;
    }
    struct stat link, st;
    if (lstat(place->LinuxPath, &link) == 0 && S_ISLNK(link.st_mode)) {
        ssize_t n = readlink(place->LinuxPath, place->LinkTarget, sizeof place->LinkTarget - 1);
        place->LinkTarget[n > 0 ? n : 0] = 0;
    }
    if (stat(place->LinuxPath, &st) != 0) {
        int error = errno;
        if (error == ENOENT && place->LinkTarget[0]) {
            place->Dangling = 1;
            snprintf(place->Problem, sizeof place->Problem, "VORN.INI points to a missing file: %s (%s -> %s)",
                     place->LinkTarget, place->LinuxPath, place->LinkTarget);
            return 0;
        }
        if (error != ENOENT) {
            snprintf(place->Problem, sizeof place->Problem, "the profile %s: %s", place->LinuxPath, strerror(error));
            return 0;
        }
        // Missing: the store opens it as empty when its directory exists.
        place->Missing = 1;
        char directory[4096];
        snprintf(directory, sizeof directory, "%s", place->LinuxPath);
        char *slash = strrchr(directory, '/');
        if (slash)
            *(slash == directory ? slash + 1 : slash) = 0;
        if (slash && stat(directory, &st) != 0) {
            snprintf(place->Problem, sizeof place->Problem, "the profile's directory %s: %s", directory,
                     strerror(errno));
            return 0;
        }
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(place->Problem, sizeof place->Problem, "the profile %s is not a regular file", place->LinuxPath);
        return 0;
    }
    if (access(place->LinuxPath, R_OK) != 0) {
        snprintf(place->Problem, sizeof place->Problem, "the profile %s: %s", place->LinuxPath, strerror(errno));
        return 0;
    }
    place->Exists = 1;
    place->SizeBytes = uint64_t(st.st_size);
    if (place->SizeBytes > ProfileCapBytes) {
        place->TooLarge = 1;
        snprintf(place->Problem, sizeof place->Problem,
                 "the profile %s (%llu bytes) is larger than the 4 MiB cap: the service reads it as empty and "
                 "nothing rewrites it",
                 place->LinuxPath, (unsigned long long)place->SizeBytes);
        return 0;
    }
    return 1;
}

__attribute__((format(printf, 3, 4))) static int Refuse(EditReport *report, int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(report->Error, sizeof report->Error, format, args);
    va_end(args);
    report->Status = status;
    return status;
}

static void StartReport(EditReport *report)
{
    memset(report, 0, sizeof *report);
    report->Status = ExitOk;
}

// Opens the service's profile for an edit; a missing default profile is
// laid out first. ExitOk with `*profile` set, else the refusal in `report`.
static int OpenProfileForEdit(ProfilePlace *place, uint32_t *profile, EditReport *report)
{
    *profile = 0;
    int located = LocateServiceProfile(place);
    if (place->Missing && !place->FromMultimediaBase) {
        if (!EnsureDefaultPrefix(1, 0))
            return Refuse(report, ExitFailure, "the default profile %s cannot be laid out", place->LinuxPath);
        located = LocateServiceProfile(place);
    }
    if (!located)
        return Refuse(report, ExitFailure, "%s%s", place->Problem, place->Dangling ? "; it is left as it is" : "");
    errno = 0;
    *profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place->DosPath);
    if (*profile == 0)
        return Refuse(report, ExitFailure, "cannot open the profile %s: %s", place->LinuxPath,
                      errno ? strerror(errno) : "the profile store refused it");
    return ExitOk;
}

// Why a profile write of `path` failed, from the store's account of it (the
// lock's holder, the link or directory refused, the cap), into `out`;
// `error` is errno as the write left it.
static void ProfileWriteFailureText(const char *path, int error, char *out, uint32_t outSizeBytes)
{
    uint32_t holder = 0;
    char refused[4096];
    uint32_t result = ProfileLastWrite(&holder, refused, sizeof refused);
    switch (result) {
    case HostErrorTimeout:
        if (holder)
            snprintf(out, outSizeBytes, "cannot write the profile %s: the profile is locked by process %u", path, holder);
        else
            snprintf(out, outSizeBytes, "cannot write the profile %s: the profile is locked by another process", path);
        break;
    case HostErrorUnsafeLink:
        snprintf(out, outSizeBytes,
                 "cannot write the profile %s: %s is a link or file that another user controls; it is left as it is",
                 path, refused);
        break;
    case HostErrorUnsafeDirectory:
        snprintf(out, outSizeBytes,
                 "cannot write the profile %s: the directory %s may be written by other users (make it yours alone, "
                 "e.g. chmod go-w, or set MMBASE to a private directory)",
                 path, refused);
        break;
    case HostErrorProfileCap:
    case HostErrorDiskFull:
        snprintf(out, outSizeBytes, "cannot write the profile %s: %s", path, HostResultText(result));
        break;
    case HostErrorInvalidParameter:
        snprintf(out, outSizeBytes, "cannot write the profile %s: the value cannot be stored as a profile line", path);
        break;
    default:
        snprintf(out, outSizeBytes, "cannot write the profile %s: %s", path,
                 error ? strerror(error) : HostResultText(result));
        break;
    }
}

void ReportProfileWriteFailure(const char *path, int error)
{
    char text[EditMessageBytes];
    ProfileWriteFailureText(path, error, text, sizeof text);
    fprintf(stderr, "tolv: %s\n", text);
}

// Writes one key (`value` null deletes it). ExitOk, or the refusal in `report`.
static int WriteProfileKey(uint32_t profile, const ProfilePlace *place, const char *application, const char *key,
                           const char *value, EditReport *report)
{
    errno = 0;
    if (ProfileWriteString(profile, application, key, value))
        return ExitOk;
    int error = errno;
    ProfileWriteFailureText(place->LinuxPath, error, report->Error, sizeof report->Error);
    report->Status = ExitFailure;
    return ExitFailure;
}

// Asked of the key itself, not of a list of keys, so that no other key (a
// huge one that fills any list) can hide it: two reads with different
// defaults give the same first byte only when the key is there.
int ProfileHasKey(uint32_t profile, const char *application, const char *key)
{
    char first[2], second[2];
    ProfileReadString(profile, application, key, "a", first, sizeof first);
    ProfileReadString(profile, application, key, "b", second, sizeof second);
    return strcmp(first, second) == 0;
}

uint32_t EditRaiseAlarm(uint32_t code)
{
    if (SessionProblem())
        return TakeUpNoSession;
    HandoffReport before, after;
    QueryHandoff(&before);
    uint32_t answer = WindowAlarm(WindowDesktop, code);
    if (!QueryHandoff(&after) || after.Calls == before.Calls)
        return TakeUpNoService;
    if (after.LastOutcome == HandoffNotAttached)
        return TakeUpNotAttached;
    if (after.LastOutcome != HandoffAnswered)
        return TakeUpBusy;
    return answer ? TakeUpTaken : TakeUpDeclined;
}

static void TellService(uint32_t request, EditReport *report)
{
    report->Request = request;
    report->TakeUp = EditRaiseAlarm(request);
}

int IsRequestCode(uint32_t code) { return code == 998 || code == 999 || (code >= 1000 && code <= 1012); }

// Checks the value typed for an entry and builds the value to store.
// ExitOk with `stored` filled, else the refusal in `report`.
static int PrepareEntryValue(const char *typed, int force, char *stored, uint32_t storedSizeBytes, EditReport *report)
{
    // Split as the service splits: "#" as a character of its own.
    const char *hash = TextFindChar(typed, '#');
    char fileTyped[TextBufferBytes * 4];
    size_t fileLength = hash ? size_t(hash - typed) : strlen(typed);
    if (fileLength >= sizeof fileTyped)
        return Refuse(report, ExitUsage, "entry set: the file name is longer than 259 characters");
    memcpy(fileTyped, typed, fileLength);
    fileTyped[fileLength] = 0;
    TextTrimSpaces(fileTyped);
    const char *rest = hash ? hash : "";

    // The description and volume as the service will split them.
    if (hash) {
        const char *second = TextFindChar(hash + 1, '#');
        if (second) {
            char volume[64];
            snprintf(volume, sizeof volume, "%s", second + 1);
            TextTrimSpaces(volume);
            int ok = volume[0] != 0 && strlen(volume) <= 3;
            int number = 0;
            for (const char *p = volume; ok && *p; p++) {
                ok = *p >= '0' && *p <= '9';
                number = number * 10 + (*p - '0');
            }
            if (!ok || number > 100)
                return Refuse(report, ExitUsage,
                              "entry set: the volume '%s' is not a whole number 0 to 100 (the service would take it "
                              "as %u)",
                              second + 1, uint32_t(uint16_t(TextToInteger(second + 1))));
        }
        if (strlen(hash + 1) > 259)
            return Refuse(report, ExitUsage, "entry set: the description is longer than 259 characters");
    }

    char name[TextBufferBytes], reason[SoundReasonBytes];
    if (!StoredSoundName(fileTyped, name, sizeof name, reason)) {
        snprintf(report->Reason, sizeof report->Reason, "%s", reason);
        return Refuse(report, ExitUsage, "entry set: %s", reason);
    }
    if (strlen(name) + strlen(rest) >= storedSizeBytes)
        return Refuse(report, ExitUsage, "entry set: the entry would be longer than the %u characters the service reads",
                      storedSizeBytes - 1);
    snprintf(stored, storedSizeBytes, "%s%s", name, rest);

    SoundCheck check;
    if (!CheckSoundName(name, &check)) {
        snprintf(report->Reason, sizeof report->Reason, "%s: %s", fileTyped, check.Detail);
        if (!force)
            return Refuse(report, ExitFailure, "entry set: %s: %s; nothing stored (--force stores it anyway)",
                          fileTyped, check.Detail);
        snprintf(report->Warning, sizeof report->Warning, "%s: %s; stored anyway (--force)", fileTyped, check.Detail);
        report->Reason[0] = 0;
    } else
        snprintf(report->Checked, sizeof report->Checked, "%s: %s (%s)", name, check.Detail, check.Resolved);
    return ExitOk;
}

// Codes 3 to 6 are preloaded; every other code is read at each alarm.
static void TellServiceOfEntry(uint32_t code, EditReport *report)
{
    if (code >= 3 && code <= 6)
        TellService(1000 + code, report);
}

int EditEntrySet(uint32_t code, const char *typed, int force, EditReport *report)
{
    StartReport(report);
    if (IsRequestCode(code))
        return Refuse(report, ExitUsage, "entry set: %u is a request code; it has no sound of its own", code);
    char key[12], stored[EntryBufferBytes];
    TextFromInteger(int32_t(code), key);
    if (PrepareEntryValue(typed, force, stored, sizeof stored, report) != ExitOk)
        return report->Status;
    ProfilePlace place;
    uint32_t profile = 0;
    if (OpenProfileForEdit(&place, &profile, report) != ExitOk)
        return report->Status;
    int status = WriteProfileKey(profile, &place, AppAlarmSounds, key, stored, report);
    ProfileClose(profile);
    if (status == ExitOk)
        TellServiceOfEntry(code, report);
    return status;
}

int EditEntryRemove(uint32_t code, EditReport *report)
{
    StartReport(report);
    if (IsRequestCode(code))
        return Refuse(report, ExitUsage, "entry remove: %u is a request code; it has no sound of its own", code);
    char key[12];
    TextFromInteger(int32_t(code), key);
    ProfilePlace place;
    uint32_t profile = 0;
    if (OpenProfileForEdit(&place, &profile, report) != ExitOk)
        return report->Status;
    int status;
    if (!ProfileHasKey(profile, AppAlarmSounds, key))
        status = Refuse(report, ExitFailure, "entry remove: code %u has no entry in %s; nothing removed", code,
                        place.LinuxPath);
    else
        status = WriteProfileKey(profile, &place, AppAlarmSounds, key, nullptr, report);
    ProfileClose(profile);
    if (status == ExitOk)
        TellServiceOfEntry(code, report);
    return status;
}

int ParseTruthValue(const char *text, int *value)
{
    static const char *const Yes[] = {"TRUE", "YES", "ON", "1"};
    static const char *const No[] = {"FALSE", "NO", "OFF", "0"};
    for (int i = 0; i < 4; i++) {
        if (TextEqualNoCase(text, Yes[i])) {
            *value = 1;
            return 1;
        }
        if (TextEqualNoCase(text, No[i])) {
            *value = 0;
            return 1;
        }
    }
    return 0;
}

static const char *const SettingNames[] = {"EnableSounds", "Volume", "ApplyVolumeToAll", "Theme"};
enum { SettingCount = 4, SettingVolume = 1, SettingTheme = 3 };

int EditSettingSet(const char *name, const char *value, EditReport *report)
{
    StartReport(report);
    int which = -1;
    for (int i = 0; i < SettingCount; i++)
        if (TextEqualNoCase(name, SettingNames[i]))
            which = i;
    if (which < 0)
        return Refuse(report, ExitUsage,
                      "setting set: unknown setting '%s' (EnableSounds, Volume, ApplyVolumeToAll, Theme)", name);
    if (which == SettingTheme) {
        if (TextEqualNoCase(value, DesktopThemeKeyword))
            snprintf(report->Written, sizeof report->Written, "%s", DesktopThemeKeyword);
        else if (SoundThemeIsSafeName(value, SoundThemeNameBytes))
            snprintf(report->Written, sizeof report->Written, "%s", value);
        else
            return Refuse(report, ExitUsage,
                          "setting set: Theme takes desktop or a sound theme's folder name (ASCII, no '/', ',' or "
                          "blank, at most %u characters), not '%s'",
                          SoundThemeNameBytes - 1, value);
        char index[600];
        if (strcmp(report->Written, DesktopThemeKeyword) != 0 &&
            SoundThemeFindIndex(report->Written, index, sizeof index) != HostOk)
            snprintf(report->Note, sizeof report->Note,
                     "no sound theme \"%s\" is installed under $XDG_DATA_HOME/sounds or $XDG_DATA_DIRS; theme: "
                     "entries fall back to freedesktop",
                     report->Written);
    } else if (which == SettingVolume) {
        const char *p = value;
        int number = 0, digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            number = number * 10 + (*p - '0');
        if (digits == 0 || *p != 0 || number > 100)
            return Refuse(report, ExitUsage, "setting set: Volume takes a whole number 0 to 100, not '%s'", value);
        snprintf(report->Written, sizeof report->Written, "%d", number);
    } else {
        int truth = 0;
        if (!ParseTruthValue(value, &truth))
            return Refuse(report, ExitUsage, "setting set: %s takes TRUE or FALSE (or yes/no, on/off, 1/0), not '%s'",
                          SettingNames[which], value);
        snprintf(report->Written, sizeof report->Written, "%s", truth ? "TRUE" : "FALSE");
    }
    ProfilePlace place;
    uint32_t profile = 0;
    if (OpenProfileForEdit(&place, &profile, report) != ExitOk)
        return report->Status;
    int status = WriteProfileKey(profile, &place, AppAlarmSoundsData, SettingNames[which], report->Written, report);
    ProfileClose(profile);
    // The service re-reads EnableSounds only with the cache refresh of the
    // clear-error request, the volumes with reload-volume, and the Theme
    // after every request (reload-volume serves).
    if (status == ExitOk)
        TellService(which == 0 ? 998 : 999, report);
    return status;
}

int EditErrorClear(EditReport *report)
{
    StartReport(report);
    ProfilePlace place;
    int located = LocateServiceProfile(&place);
    if (!located && !place.Missing)
        return Refuse(report, ExitFailure, "%s%s", place.Problem, place.Dangling ? "; it is left as it is" : "");
    TellService(998, report);
    // Without a running service the key is deleted here; a key that is not
    // there needs no write at all (and no profile is laid out for it).
    if (!place.Exists)
        return ExitOk;
    errno = 0;
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place.DosPath);
    if (profile == 0)
        return Refuse(report, ExitFailure, "cannot open the profile %s: %s", place.LinuxPath,
                      errno ? strerror(errno) : "the profile store refused it");
    int status = ExitOk;
    if (ProfileHasKey(profile, AppAlarmSoundsError, "Error"))
        status = WriteProfileKey(profile, &place, AppAlarmSoundsError, "Error", nullptr, report);
    ProfileClose(profile);
    return status;
}

// Truth value: `name` can be a key of [TOLV_Bells] as the bridge looks it up.
static int IsBellName(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 255 || name[0] == '[' || name[0] == ' ' || name[n - 1] == ' ')
        return 0;
    for (const char *p = name; *p; p++)
        if (*p == '=' || *p == '\n' || *p == '\r' || (unsigned char)*p < 0x20)
            return 0;
    return 1;
}

int EditBellSet(const char *name, const char *codeText, EditReport *report)
{
    StartReport(report);
    if (!IsBellName(name))
        return Refuse(report, ExitUsage,
                      "bell: '%s' is not a bell name (1 to 255 characters, no '=', no line break, not starting with "
                      "'[' or a blank)",
                      name);
    if (codeText) {
        uint32_t code = 0;
        if (!ParseAlarmCode(codeText, &code))
            return Refuse(report, ExitUsage, "bell set: '%s' is not an alarm code (a number 0-4294967295 or a name)",
                          codeText);
        if (code >= 998 && code <= 1012)
            return Refuse(report, ExitUsage, "bell set: %u is a request code (998-1012), which sounds nothing", code);
        snprintf(report->Written, sizeof report->Written, "%u", code);
    }
    ProfilePlace place;
    uint32_t profile = 0;
    if (OpenProfileForEdit(&place, &profile, report) != ExitOk)
        return report->Status;
    int status = ExitOk;
    if (!codeText && !ProfileHasKey(profile, "TOLV_Bells", name))
        snprintf(report->Note, sizeof report->Note, "bell %s has no code set", name);
    else
        status = WriteProfileKey(profile, &place, "TOLV_Bells", name, codeText ? report->Written : nullptr, report);
    ProfileClose(profile);
    return status;
}
