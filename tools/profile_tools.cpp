// SPDX-License-Identifier: MIT
// Profile editing for the tolv command: alarm entries, settings and the
// recorded device error. Every value is checked before anything is written:
// a refused edit leaves the profile byte for byte as it was. Each edit is
// followed by the request that makes a running service take it up. Commands
// that only read never create or rewrite a profile.
#include "config/format_entry.h"
#include "config/format_text.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "config/sound_config.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/profile/profile.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"
#include "tools/sound_check.h"
#include "record/state.h"
#include "tools/tool.h"
#include "service/report.h"
#include "platform/kernel/module.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

#define AppSounds "VORN2_AlarmSounds"
#define AppData "VORN2_AlarmSoundsData"
#define AppError "VORN2_AlarmSoundsError"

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

// Opens the service's profile. For an edit (`forEdit` 1) a missing default
// profile is laid out first; a command that only reads gets 0 in `*profile`
// and a note when there is none yet. Returns ExitOk, or ExitFailure after a
// message naming the file and the reason.
static int OpenServiceProfile(int forEdit, ProfilePlace *place, uint32_t *profile)
{
    *profile = 0;
    int located = LocateServiceProfile(place);
    if (forEdit && place->Missing && !place->FromMultimediaBase) {
        if (!EnsureDefaultPrefix(1, 0))
            return ExitFailure;
        located = LocateServiceProfile(place);
    }
    if (!forEdit && place->Missing) {
        fprintf(stderr, "tolv: there is no profile %s yet: the service uses its defaults%s\n", place->LinuxPath,
                place->FromMultimediaBase ? "" : " (run 'tolv init' to lay out the default one)");
        return ExitOk;
    }
    if (!located) {
        fprintf(stderr, "tolv: %s%s\n", place->Problem, place->Dangling ? "; it is left as it is" : "");
        return ExitFailure;
    }
    errno = 0;
    *profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place->DosPath);
    if (*profile == 0) {
        fprintf(stderr, "tolv: cannot open the profile %s: %s\n", place->LinuxPath,
                errno ? strerror(errno) : "the profile store refused it");
        return ExitFailure;
    }
    return ExitOk;
}

void ReportProfileWriteFailure(const char *path, int error)
{
    uint32_t holder = 0;
    char refused[4096];
    uint32_t result = ProfileLastWrite(&holder, refused, sizeof refused);
    switch (result) {
    case HostErrorTimeout:
        if (holder)
            fprintf(stderr, "tolv: cannot write the profile %s: the profile is locked by process %u\n", path, holder);
        else
            fprintf(stderr, "tolv: cannot write the profile %s: the profile is locked by another process\n", path);
        break;
    case HostErrorUnsafeLink:
        fprintf(stderr, "tolv: cannot write the profile %s: %s is a link or file that another user controls; "
                        "it is left as it is\n", path, refused);
        break;
    case HostErrorUnsafeDirectory:
        fprintf(stderr, "tolv: cannot write the profile %s: the directory %s may be written by other users "
                        "(make it yours alone, e.g. chmod go-w, or set MMBASE to a private directory)\n",
                path, refused);
        break;
    case HostErrorProfileCap:
    case HostErrorDiskFull:
        fprintf(stderr, "tolv: cannot write the profile %s: %s\n", path, HostResultText(result));
        break;
    case HostErrorInvalidParameter:
        fprintf(stderr, "tolv: cannot write the profile %s: the value cannot be stored as a profile line\n", path);
        break;
    default:
        fprintf(stderr, "tolv: cannot write the profile %s: %s\n", path,
                error ? strerror(error) : HostResultText(result));
        break;
    }
}

// Writes one key (`value` null deletes it). 1, or 0 after a message with the
// reason.
static int WriteProfileKey(uint32_t profile, const ProfilePlace *place, const char *application, const char *key,
                           const char *value)
{
    errno = 0;
    if (ProfileWriteString(profile, application, key, value))
        return 1;
    int error = errno;
    ReportProfileWriteFailure(place->LinuxPath, error);
    return 0;
}

// The hook's account of this thread's hand-overs; 0 when the window system
// has no TOLV loaded here for its hook (no service installed one).
static int QueryHandoff(HandoffReport *report)
{
    memset(report, 0, sizeof *report);
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) != HostOk || ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) != HostOk)
        return 0;
    reinterpret_cast<HandoffReportProc>(proc)(report);
    return 1;
}

static double NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Raises the request that makes a running service take up an edit, and says
// what became of it. "Took up" only when the service itself answered this
// request: a busy service's answer only says the request waits in the
// hand-over, where the next alarm raised replaces it. So while the service
// is busy sounding an alarm the request is raised again every 100 ms until
// the service serves it; after a minute of that the edit is left to the
// service's next start.
static void NotifyService(uint32_t request, const char *what)
{
    if (const char *problem = SessionProblem()) {
        fprintf(stderr, "tolv: %s; a running service takes up the %s only when it restarts\n", problem, what);
        return;
    }
    const double GiveUpMs = 60000, RetryMs = 100;
    double start = NowMs();
    int saidBusy = 0;
    for (;;) {
        HandoffReport before, after;
        QueryHandoff(&before);
        uint32_t answer = WindowAlarm(WindowDesktop, request);
        if (!QueryHandoff(&after) || after.Calls == before.Calls) {
            printf("no service runs; it reads the %s when it starts\n", what);
            return;
        }
        if (after.LastOutcome == HandoffNotAttached) {
            fprintf(stderr, "tolv: this process could not attach to the session's service; the %s is saved and "
                            "applies when the service next starts\n",
                    what);
            return;
        }
        if (after.LastOutcome == HandoffAnswered) {
            if (answer)
                printf("the service took up the %s (request %u)%s\n", what, request,
                       saidBusy ? ", once the sound in progress had ended" : "");
            else
                printf("the service declined request %u; the %s is saved and applies when the service next "
                       "starts\n",
                       request, what);
            return;
        }
        // Busy (or the time limit answered): the request only waits.
        if (NowMs() - start >= GiveUpMs) {
            printf("the service stayed busy for %.0f s; the %s is saved and applies when the service next starts\n",
                   GiveUpMs / 1000, what);
            return;
        }
        if (!saidBusy) {
            printf("the service is busy sounding an alarm; the %s is saved, and the request is raised again until "
                   "the service takes it up\n",
                   what);
            fflush(stdout);
            saidBusy = 1;
        }
        usleep(useconds_t(RetryMs * 1000));
    }
}

static void KeyOfCode(uint32_t code, char *key) { TextFromInteger(int32_t(code), key); }

static void PrintEntry(const char *key, const char *value)
{
    SoundEntry entry;
    SplitSoundEntry(value, key, &entry);
    uint32_t code = uint32_t(TextToInteger(key));
    printf("%-6u %s\n       description: %s, volume %u%s\n", code, entry.FileName[0] ? entry.FileName : "(none)",
           entry.Description, entry.EntryVolume,
           TextContainsNoCase(entry.FileName, ".$$A") ? ", tune" : entry.FileName[0] ? ", wave" : "");
}

// Truth value: the profile holds `application`/`key` exactly. Asked of the
// key itself, not of a list of keys, so that no other key (a huge one that
// fills any list) can hide it: two reads with different defaults give the
// same first byte only when the key is there.
static int ProfileHasKey(uint32_t profile, const char *application, const char *key)
{
    char first[2], second[2];
    ProfileReadString(profile, application, key, "a", first, sizeof first);
    ProfileReadString(profile, application, key, "b", second, sizeof second);
    return strcmp(first, second) == 0;
}

static const char EntryUsage[] =
    "usage: tolv entry list\n"
    "       tolv entry show CODE\n"
    "       tolv entry set [--force] CODE FILE[#DESCRIPTION[#VOLUME]]\n"
    "       tolv entry remove CODE\n"
    "FILE is stored as an absolute path, or as C:\\... when it lies under drive C:; a tune\n"
    "(\".$$A\" in the name) may end in +SECTION. set refuses (status 1) a file that does not\n"
    "exist or that neither the tune parser nor the file-I/O library can open; --force stores\n"
    "it anyway. VOLUME is 0 to 100 (default 70). Codes 3 to 6 are reloaded at once.\n";

// Checks the value typed for `entry set` and builds the value to store.
// ExitOk with `stored` filled, ExitUsage or ExitFailure after a message.
static int PrepareEntryValue(const char *typed, int force, char *stored, uint32_t storedSizeBytes)
{
    // Split as the service splits: "#" as a character of its own.
    const char *hash = TextFindChar(typed, '#');
    char fileTyped[TextBufferBytes * 4];
    size_t fileLength = hash ? size_t(hash - typed) : strlen(typed);
    if (fileLength >= sizeof fileTyped) {
        fprintf(stderr, "tolv: entry set: the file name is longer than 259 characters\n");
        return ExitUsage;
    }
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
            if (!ok || number > 100) {
                fprintf(stderr,
                        "tolv: entry set: the volume '%s' is not a whole number 0 to 100 (the service would take it "
                        "as %u)\n",
                        second + 1, uint32_t(uint16_t(TextToInteger(second + 1))));
                return ExitUsage;
            }
        }
        if (strlen(hash + 1) > 259) {
            fprintf(stderr, "tolv: entry set: the description is longer than 259 characters\n");
            return ExitUsage;
        }
    }

    char name[TextBufferBytes], reason[SoundReasonBytes];
    if (!StoredSoundName(fileTyped, name, sizeof name, reason)) {
        fprintf(stderr, "tolv: entry set: %s\n", reason);
        return ExitUsage;
    }
    if (strlen(name) + strlen(rest) >= storedSizeBytes) {
        fprintf(stderr, "tolv: entry set: the entry would be longer than the %u characters the service reads\n",
                storedSizeBytes - 1);
        return ExitUsage;
    }
    snprintf(stored, storedSizeBytes, "%s%s", name, rest);

    SoundCheck check;
    if (!CheckSoundName(name, &check)) {
        if (!force) {
            fprintf(stderr, "tolv: entry set: %s: %s; nothing stored (--force stores it anyway)\n", fileTyped,
                    check.Detail);
            return ExitFailure;
        }
        fprintf(stderr, "tolv: warning: %s: %s; stored anyway (--force)\n", fileTyped, check.Detail);
    } else
        printf("%s: %s (%s)\n", name, check.Detail, check.Resolved);
    return ExitOk;
}

static int EntryCommand(int argc, char **argv)
{
    char key[12], value[EntryBufferBytes * 2];
    uint32_t code = 0;
    ProfilePlace place;
    uint32_t profile = 0;
    int status;
    if (argc == 1 && strcmp(argv[0], "list") == 0) {
        if ((status = OpenServiceProfile(0, &place, &profile)) != ExitOk || profile == 0) {
            if (status == ExitOk)
                printf("no alarm sounds are configured\n");
            return status;
        }
        static char keys[65536];
        uint32_t length = ProfileReadString(profile, AppSounds, nullptr, "", keys, sizeof keys);
        if (length == 0)
            printf("no alarm sounds are configured\n");
        for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
            ProfileReadString(profile, AppSounds, keys + i, "", value, EntryBufferBytes);
            PrintEntry(keys + i, value);
        }
        ProfileClose(profile);
        return ExitOk;
    }
    int force = 0;
    if (argc >= 1 && strcmp(argv[0], "set") == 0 && argc >= 2 && strcmp(argv[1], "--force") == 0) {
        force = 1;
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    int show = strcmp(argv[0], "show") == 0 && argc == 2;
    int remove = strcmp(argv[0], "remove") == 0 && argc == 2;
    int set = strcmp(argv[0], "set") == 0 && argc == 3;
    if (!show && !remove && !set) {
        fputs(EntryUsage, stderr);
        return ExitUsage;
    }
    if (!ParseAlarmCode(argv[1], &code)) {
        fprintf(stderr, "tolv: entry %s: '%s' is not an alarm code (a number 0-4294967295 or a name)\n", argv[0],
                argv[1]);
        return ExitUsage;
    }
    if (code == 998 || code == 999 || (code >= 1000 && code <= 1012)) {
        fprintf(stderr, "tolv: entry %s: %u is a request code; it has no sound of its own\n", argv[0], code);
        return ExitUsage;
    }
    KeyOfCode(code, key);
    char stored[EntryBufferBytes];
    if (set && (status = PrepareEntryValue(argv[2], force, stored, sizeof stored)) != ExitOk)
        return status;

    if ((status = OpenServiceProfile(!show, &place, &profile)) != ExitOk)
        return status;
    if (show) {
        if (profile == 0 || !ProfileHasKey(profile, AppSounds, key))
            printf("%u has no entry: nothing configured%s\n", code,
                   code <= 2 ? " (the window system's own tone sounds)" : "");
        else {
            ProfileReadString(profile, AppSounds, key, " ", value, EntryBufferBytes);
            PrintEntry(key, value);
        }
        if (profile)
            ProfileClose(profile);
        return ExitOk;
    }
    status = ExitOk;
    if (remove && !ProfileHasKey(profile, AppSounds, key)) {
        fprintf(stderr, "tolv: entry remove: code %u has no entry in %s; nothing removed\n", code, place.LinuxPath);
        status = ExitFailure;
    } else if (!WriteProfileKey(profile, &place, AppSounds, key, remove ? nullptr : stored))
        status = ExitFailure;
    ProfileClose(profile);
    if (status != ExitOk)
        return status;
    // Codes 3 to 6 are preloaded; every other code is read at each alarm.
    if (code >= 3 && code <= 6)
        NotifyService(1000 + code, "entry");
    else
        printf("%s the entry of code %u (in effect at its next alarm)\n", remove ? "removed" : "set", code);
    return ExitOk;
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
static const char *const SettingDefaults[] = {"TRUE", "70", "TRUE", DesktopThemeKeyword};
enum { SettingCount = 4, SettingTheme = 3 };

static const char SettingUsage[] =
    "usage: tolv setting show\n"
    "       tolv setting set NAME VALUE\n"
    "  EnableSounds      TRUE or FALSE (also yes/no, on/off, 1/0): tunes and waves on or off\n"
    "  Volume            0 to 100: the master volume\n"
    "  ApplyVolumeToAll  TRUE or FALSE: every wave at the master volume, else at its entry's\n"
    "  Theme             desktop (the desktop's sound theme, else freedesktop) or a sound theme's\n"
    "                    folder name: where theme: entries are looked up\n";

static int SettingCommand(int argc, char **argv)
{
    char value[260];
    ProfilePlace place;
    uint32_t profile = 0;
    int status;
    if (argc == 1 && strcmp(argv[0], "show") == 0) {
        if ((status = OpenServiceProfile(0, &place, &profile)) != ExitOk)
            return status;
        for (int i = 0; i < SettingCount; i++) {
            ProfileReadString(profile, AppData, SettingNames[i], SettingDefaults[i], value, sizeof value);
            printf("%-17s %s\n", SettingNames[i], profile ? value : SettingDefaults[i]);
        }
        if (profile)
            ProfileClose(profile);
        return ExitOk;
    }
    if (argc != 3 || strcmp(argv[0], "set") != 0) {
        fputs(SettingUsage, stderr);
        return ExitUsage;
    }
    int which = -1;
    for (int i = 0; i < SettingCount; i++)
        if (TextEqualNoCase(argv[1], SettingNames[i]))
            which = i;
    if (which < 0) {
        fprintf(stderr, "tolv: setting set: unknown setting '%s' (EnableSounds, Volume, ApplyVolumeToAll, Theme)\n",
                argv[1]);
        return ExitUsage;
    }
    char written[SoundThemeNameBytes];
    if (which == SettingTheme) {
        if (TextEqualNoCase(argv[2], DesktopThemeKeyword))
            snprintf(written, sizeof written, "%s", DesktopThemeKeyword);
        else if (SoundThemeIsSafeName(argv[2], SoundThemeNameBytes))
            snprintf(written, sizeof written, "%s", argv[2]);
        else {
            fprintf(stderr, "tolv: setting set: Theme takes desktop or a sound theme's folder name (ASCII, no '/', "
                            "',' or blank, at most %u characters), not '%s'\n",
                    SoundThemeNameBytes - 1, argv[2]);
            return ExitUsage;
        }
        char index[600];
        if (strcmp(written, DesktopThemeKeyword) != 0 && SoundThemeFindIndex(written, index, sizeof index) != HostOk)
            fprintf(stderr, "tolv: note: no sound theme \"%s\" is installed under $XDG_DATA_HOME/sounds or "
                            "$XDG_DATA_DIRS; theme: entries fall back to freedesktop\n",
                    written);
    } else if (which == 1) {
        const char *p = argv[2];
        int number = 0, digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            number = number * 10 + (*p - '0');
        if (digits == 0 || *p != 0 || number > 100) {
            fprintf(stderr, "tolv: setting set: Volume takes a whole number 0 to 100, not '%s'\n", argv[2]);
            return ExitUsage;
        }
        snprintf(written, sizeof written, "%d", number);
    } else {
        int truth = 0;
        if (!ParseTruthValue(argv[2], &truth)) {
            fprintf(stderr, "tolv: setting set: %s takes TRUE or FALSE (or yes/no, on/off, 1/0), not '%s'\n",
                    SettingNames[which], argv[2]);
            return ExitUsage;
        }
        snprintf(written, sizeof written, "%s", truth ? "TRUE" : "FALSE");
    }
    if ((status = OpenServiceProfile(1, &place, &profile)) != ExitOk)
        return status;
    int ok = WriteProfileKey(profile, &place, AppData, SettingNames[which], written);
    ProfileClose(profile);
    if (!ok)
        return ExitFailure;
    printf("%s = %s\n", SettingNames[which], written);
    // The service re-reads EnableSounds only with the cache refresh of the
    // clear-error request, the volumes with reload-volume, and the Theme
    // after every request (reload-volume serves).
    if (which == 0)
        NotifyService(998, "setting (this also clears the recorded device error)");
    else
        NotifyService(999, "setting");
    return ExitOk;
}

// The device error a running service holds in memory only (see
// HeldErrorRecord), or 0; `*result` the host result of its last try and
// `*holder` the service's process.
static uint32_t HeldPlayError(uint32_t *result, uint32_t *holder)
{
    void *address = nullptr;
    uint32_t segment = 0, fresh = 0;
    static const HeldErrorRecord image = {HeldErrorRecordMagic, 0, 0, 0};
    if (SegmentMap(HeldErrorSegmentName, sizeof(HeldErrorRecord), &image, &address, &segment, &fresh) != HostOk)
        return 0;
    const HeldErrorRecord *record = static_cast<const HeldErrorRecord *>(address);
    uint32_t held = 0;
    // A fresh segment had no live user: no service holds anything.
    if (!fresh && record->Magic == HeldErrorRecordMagic) {
        held = record->HeldNumber.load();
        *result = record->WriteResult.load();
        *holder = record->ServiceProcessId.load();
    }
    SegmentUnmap(segment);
    return held;
}

static int ErrorCommand(int argc, char **argv)
{
    char value[260];
    ProfilePlace place;
    uint32_t profile = 0;
    int status;
    int show = argc == 1 && strcmp(argv[0], "show") == 0;
    int clear = argc == 1 && strcmp(argv[0], "clear") == 0;
    if (!show && !clear) {
        fprintf(stderr, "usage: tolv error show | tolv error clear\n");
        return ExitUsage;
    }
    if ((status = OpenServiceProfile(0, &place, &profile)) != ExitOk)
        return status;
    if (show) {
        value[0] = 0;
        if (profile)
            ProfileReadString(profile, AppError, "Error", "", value, sizeof value);
        uint32_t heldResult = 0, holder = 0;
        uint32_t held = HeldPlayError(&heldResult, &holder);
        if (held)
            printf("first audio device error: %u, held in memory only by the service (process %u): the profile "
                   "could not be written (%s); it is written at the next request that can, or at stop\n",
                   held, holder, HostResultText(heldResult));
        else if (value[0])
            printf("first audio device error: %s\n", value);
        else
            printf("no audio device error is recorded\n");
    } else {
        NotifyService(998, "clearing of the error");
        // Without a running service the key is deleted here; a key that is
        // not there needs no write at all.
        if (profile && ProfileHasKey(profile, AppError, "Error") &&
            !WriteProfileKey(profile, &place, AppError, "Error", nullptr))
            status = ExitFailure;
    }
    if (profile)
        ProfileClose(profile);
    return status;
}

// ---- tolv bell: the bell names of [TOLV_Bells] ------------------------------------------

static const char BellUsage[] =
    "usage: tolv bell list                 show the codes that X bell names are raised as\n"
    "       tolv bell set NAME CODE        raise bells named NAME as CODE (None: a bell without a name)\n"
    "       tolv bell remove NAME          back to the built-in code for NAME\n"
    "NAME is the bell's XKB name (TerminalBell, Info, MajorError, ...); CODE a number\n"
    "0-4294967295 other than the request codes 998-1012, or warning, note, error, startup.\n"
    "The X bell bridge of a running shell reads them at each bell: an edit counts from the next one.\n";

#define AppBells "TOLV_Bells"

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

static int BellCommand(int argc, char **argv)
{
    ProfilePlace place;
    uint32_t profile = 0;
    int status;
    if (argc == 1 && strcmp(argv[0], "list") == 0) {
        if ((status = OpenServiceProfile(0, &place, &profile)) != ExitOk || profile == 0) {
            if (status == ExitOk)
                printf("no bell names are set: every bell is raised as its built-in code\n");
            return status;
        }
        static char keys[65536];
        uint32_t length = ProfileReadString(profile, AppBells, nullptr, "", keys, sizeof keys);
        if (length == 0)
            printf("no bell names are set: every bell is raised as its built-in code\n");
        for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
            char value[64];
            ProfileReadString(profile, AppBells, keys + i, "", value, sizeof value);
            uint32_t code = 0;
            int usable = ParseAlarmCode(value, &code) && !(code >= 998 && code <= 1012);
            printf("%-20s %s%s\n", keys + i, value, usable ? "" : "   (not a code: the built-in code applies)");
        }
        ProfileClose(profile);
        return ExitOk;
    }
    int set = argc == 3 && strcmp(argv[0], "set") == 0;
    int remove = argc == 2 && strcmp(argv[0], "remove") == 0;
    if (!set && !remove) {
        fputs(BellUsage, stderr);
        return ExitUsage;
    }
    if (!IsBellName(argv[1])) {
        fprintf(stderr, "tolv: bell: '%s' is not a bell name (1 to 255 characters, no '=', no line break, not "
                        "starting with '[' or a blank)\n",
                argv[1]);
        return ExitUsage;
    }
    char written[12] = "";
    if (set) {
        uint32_t code = 0;
        if (!ParseAlarmCode(argv[2], &code)) {
            fprintf(stderr, "tolv: bell set: '%s' is not an alarm code (a number 0-4294967295 or a name)\n", argv[2]);
            return ExitUsage;
        }
        if (code >= 998 && code <= 1012) {
            fprintf(stderr, "tolv: bell set: %u is a request code (998-1012), which sounds nothing\n", code);
            return ExitUsage;
        }
        snprintf(written, sizeof written, "%u", code);
    }
    if ((status = OpenServiceProfile(1, &place, &profile)) != ExitOk)
        return status;
    if (remove && !ProfileHasKey(profile, AppBells, argv[1])) {
        printf("bell %s has no code set: it is raised as its built-in code\n", argv[1]);
        ProfileClose(profile);
        return ExitOk;
    }
    status = WriteProfileKey(profile, &place, AppBells, argv[1], set ? written : nullptr) ? ExitOk : ExitFailure;
    ProfileClose(profile);
    if (status == ExitOk)
        printf(set ? "bells named %s are raised as code %s from the next bell on\n"
                   : "bells named %s are raised as their built-in code from the next bell on\n",
               argv[1], written);
    return status;
}

int ProfileCommand(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "tolv: %s: give a subcommand (see 'tolv %s --help')\n", argv[0], argv[0]);
        return ExitUsage;
    }
    if (strcmp(argv[0], "entry") == 0)
        return EntryCommand(argc - 1, argv + 1);
    if (strcmp(argv[0], "setting") == 0)
        return SettingCommand(argc - 1, argv + 1);
    if (strcmp(argv[0], "bell") == 0)
        return BellCommand(argc - 1, argv + 1);
    return ErrorCommand(argc - 1, argv + 1);
}

// For `tolv CMD --help`.
const char *ProfileCommandUsage(const char *command)
{
    if (strcmp(command, "entry") == 0)
        return EntryUsage;
    if (strcmp(command, "setting") == 0)
        return SettingUsage;
    if (strcmp(command, "bell") == 0)
        return BellUsage;
    return "usage: tolv error show      show the recorded audio device error\n"
           "       tolv error clear     delete it (raises clear-error, which also re-reads EnableSounds)\n";
}
