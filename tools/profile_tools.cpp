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
#include "tools/profile_edit.h"
#include "tools/sound_check.h"
#include "record/state.h"
#include "tools/tool.h"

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

// Opens the service's profile for reading: 0 in `*profile` and a note when
// there is none yet. Returns ExitOk, or ExitFailure after a message naming
// the file and the reason.
static int OpenServiceProfile(ProfilePlace *place, uint32_t *profile)
{
    *profile = 0;
    int located = LocateServiceProfile(place);
    if (place->Missing) {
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

static double NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Says what became of the request that makes a running service take up an
// edit. While the service is busy sounding an alarm the request is raised
// again every 100 ms until the service serves it; after a minute of that
// the edit is left to the service's next start.
static void PrintTakeUp(uint32_t takeUp, uint32_t request, const char *what)
{
    const double GiveUpMs = 60000, RetryMs = 100;
    double start = NowMs();
    int saidBusy = 0;
    for (;;) {
        switch (takeUp) {
        case TakeUpNotNeeded:
            return;
        case TakeUpNoSession:
            fprintf(stderr, "tolv: %s; a running service takes up the %s only when it restarts\n", SessionProblem(),
                    what);
            return;
        case TakeUpNoService:
            printf("no service runs; it reads the %s when it starts\n", what);
            return;
        case TakeUpNotAttached:
            fprintf(stderr, "tolv: this process could not attach to the session's service; the %s is saved and "
                            "applies when the service next starts\n",
                    what);
            return;
        case TakeUpTaken:
            printf("the service took up the %s (request %u)%s\n", what, request,
                   saidBusy ? ", once the sound in progress had ended" : "");
            return;
        case TakeUpDeclined:
            printf("the service declined request %u; the %s is saved and applies when the service next starts\n",
                   request, what);
            return;
        default:
            break;
        }
        // Busy: the request only waits in the hand-over.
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
        takeUp = EditRaiseAlarm(request);
    }
}

// Prints what an edit came to: its refusal on standard error, or what the
// check found and whether the service took it up.
static int PrintEditReport(const EditReport *report, const char *what, const char *done)
{
    if (report->Status != ExitOk) {
        fprintf(stderr, "tolv: %s\n", report->Error);
        return report->Status;
    }
    if (report->Checked[0])
        printf("%s\n", report->Checked);
    if (report->Warning[0])
        fprintf(stderr, "tolv: warning: %s\n", report->Warning);
    if (report->Note[0])
        fprintf(stderr, "tolv: note: %s\n", report->Note);
    if (done)
        printf("%s\n", done);
    PrintTakeUp(report->TakeUp, report->Request, what);
    return ExitOk;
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

// Lists every key of `app` in the service's profile through `print`, each
// value cut to `valueBytes`; `none` when there is no profile or no key.
static int ListSection(const char *app, uint32_t valueBytes, const char *none,
                       void (*print)(const char *key, const char *value))
{
    ProfilePlace place;
    uint32_t profile = 0;
    int status = OpenServiceProfile(&place, &profile);
    if (status != ExitOk || profile == 0) {
        if (status == ExitOk)
            printf("%s\n", none);
        return status;
    }
    static char keys[65536];
    char value[EntryBufferBytes * 2];
    uint32_t length = ProfileReadString(profile, app, nullptr, "", keys, sizeof keys);
    if (length == 0)
        printf("%s\n", none);
    for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
        ProfileReadString(profile, app, keys + i, "", value, valueBytes);
        print(keys + i, value);
    }
    ProfileClose(profile);
    return ExitOk;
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

static int EntryCommand(int argc, char **argv)
{
    char key[12], value[EntryBufferBytes * 2];
    uint32_t code = 0;
    ProfilePlace place;
    uint32_t profile = 0;
    int status;
    if (argc == 1 && strcmp(argv[0], "list") == 0)
        return ListSection(AppAlarmSounds, EntryBufferBytes, "no alarm sounds are configured", PrintEntry);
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
    if (IsRequestCode(code)) {
        fprintf(stderr, "tolv: entry %s: %u is a request code; it has no sound of its own\n", argv[0], code);
        return ExitUsage;
    }
    if (set || remove) {
        EditReport report;
        if (set)
            EditEntrySet(code, argv[2], force, &report);
        else
            EditEntryRemove(code, &report);
        char done[100];
        snprintf(done, sizeof done, "%s the entry of code %u (in effect at its next alarm)", remove ? "removed" : "set",
                 code);
        return PrintEditReport(&report, "entry", report.Request == 0 ? done : nullptr);
    }
    KeyOfCode(code, key);
    if ((status = OpenServiceProfile(&place, &profile)) != ExitOk)
        return status;
    if (profile == 0 || !ProfileHasKey(profile, AppAlarmSounds, key))
        printf("%u has no entry: nothing configured%s\n", code,
               code <= 2 ? " (the window system's own tone sounds)" : "");
    else {
        ProfileReadString(profile, AppAlarmSounds, key, " ", value, EntryBufferBytes);
        PrintEntry(key, value);
    }
    if (profile)
        ProfileClose(profile);
    return ExitOk;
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
        if ((status = OpenServiceProfile(&place, &profile)) != ExitOk)
            return status;
        for (int i = 0; i < SettingCount; i++) {
            ProfileReadString(profile, AppAlarmSoundsData, SettingNames[i], SettingDefaults[i], value, sizeof value);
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
    EditReport report;
    EditSettingSet(argv[1], argv[2], &report);
    char done[100] = "";
    for (int i = 0; i < SettingCount; i++)
        if (TextEqualNoCase(argv[1], SettingNames[i]))
            snprintf(done, sizeof done, "%s = %s", SettingNames[i], report.Written);
    return PrintEditReport(&report,
                           report.Request == 998 ? "setting (this also clears the recorded device error)" : "setting",
                           done);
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
    if (clear) {
        EditReport report;
        EditErrorClear(&report);
        return PrintEditReport(&report, "clearing of the error", nullptr);
    }
    if ((status = OpenServiceProfile(&place, &profile)) != ExitOk)
        return status;
    value[0] = 0;
    if (profile)
        ProfileReadString(profile, AppAlarmSoundsError, "Error", "", value, sizeof value);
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

static void PrintBell(const char *key, const char *value)
{
    uint32_t code = 0;
    int usable = ParseAlarmCode(value, &code) && !(code >= 998 && code <= 1012);
    printf("%-20s %s%s\n", key, value, usable ? "" : "   (not a code: the built-in code applies)");
}

static int BellCommand(int argc, char **argv)
{
    if (argc == 1 && strcmp(argv[0], "list") == 0)
        return ListSection(AppBells, 64, "no bell names are set: every bell is raised as its built-in code", PrintBell);
    int set = argc == 3 && strcmp(argv[0], "set") == 0;
    int remove = argc == 2 && strcmp(argv[0], "remove") == 0;
    if (!set && !remove) {
        fputs(BellUsage, stderr);
        return ExitUsage;
    }
    EditReport report;
    EditBellSet(argv[1], set ? argv[2] : nullptr, &report);
    if (report.Status != ExitOk)
        return PrintEditReport(&report, "bell", nullptr);
    if (!report.Written[0] && remove && report.Note[0])
        printf("bell %s has no code set: it is raised as its built-in code\n", argv[1]);
    else
        printf(set ? "bells named %s are raised as code %s from the next bell on\n"
                   : "bells named %s are raised as their built-in code from the next bell on\n",
               argv[1], report.Written);
    return ExitOk;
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
