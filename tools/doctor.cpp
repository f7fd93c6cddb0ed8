// SPDX-License-Identifier: MIT
// `tolv doctor`: looks at everything the service depends on and says, a
// sentence each, what it found: the session directory, the prefix and its
// system values, the service and its modules, the speaker and the audio
// output, the profile, every configured sound and the recorded device error.
// Where a service runs, it looks at what that service published (its
// outputs, modules and profile), not at this terminal's environment.
// Nothing is written, nothing sounds, and nothing is raised unless asked
// (--reload). Exit status 1 when something is wrong.
//
// A sound name of a new kind is checked by CheckSoundName (sound_check.cpp);
// what it prints here comes from that check's Detail and Resolved.
#include "config/format_entry.h"
#include "config/format_text.h"
#include "config/sound_config.h"
#include "platform/profile/files.h"
#include "platform/kernel/module.h"
#include "platform/profile/profile.h"
#include "platform/kernel/session.h"
#include "platform/speaker/speaker.h"
#include "platform/window/window.h"
#include "service/report.h"
#include "platform/desktop/soundtheme.h"
#include "tools/sound_check.h"
#include "record/state.h"
#include "tools/tool.h"
#include "shell/service_manager.h"
#include "platform/mdm/mdm.h"
#include "platform/speaker/output.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

const char DoctorUsage[] =
    "usage: tolv doctor [--reload]\n"
    "Checks the session directory, the prefix and its system values; whether a service runs and\n"
    "its version; the modules it loaded (or where they were looked for); its speaker and audio\n"
    "output, as the service has them, by opening them (nothing sounds); the profile (readable,\n"
    "size, duplicate keys), every configured sound (exists, opens, the file it resolves to,\n"
    "preloaded or read at each alarm) and the audio device error the service recorded.\n"
    "With no service running, the outputs are the ones a service started from here would use.\n"
    "Writes nothing and raises no alarm; --reload also raises reload-volume (which only re-reads\n"
    "the volume settings) and says whether the service answered.\n"
    "Exit status 0 when all is well, 1 when something is wrong, 2 for bad usage.\n";

static int Problems;

__attribute__((format(printf, 2, 3))) static void Say(int ok, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs(ok ? "ok       " : "PROBLEM  ", stdout);
    vprintf(format, args);
    putchar('\n');
    va_end(args);
    if (!ok)
        Problems++;
}

__attribute__((format(printf, 1, 2))) static void Note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("note     ", stdout);
    vprintf(format, args);
    putchar('\n');
    va_end(args);
}

static void CheckSession(void)
{
    char runtime[512];
    uint32_t rc = SessionRuntimeDir(runtime, sizeof runtime);
    if (rc == HostOk)
        Say(1, "session directory %s is private to you (mode 0700)", runtime);
    else
        Say(0, "session directory: %s", rc == HostErrorSession && SessionLastError()[0] ? SessionLastError()
                                                                                           : HostResultText(rc));
}

static void CheckPrefix(void)
{
    char prefix[512], driveC[1024];
    if (SessionPrefixDir(prefix, sizeof prefix) != HostOk) {
        Say(0, "the prefix cannot be named: set TOLV_PREFIX, or HOME");
        return;
    }
    struct stat st;
    if (stat(prefix, &st) != 0)
        Say(0, "prefix %s: %s (run 'tolv init')", prefix, strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        Say(0, "prefix %s is not a directory", prefix);
    else
        Say(1, "prefix %s is there", prefix);
    if (PathMap("C:\\", driveC, sizeof driveC) != HostOk)
        Say(0, "drive C: maps to nothing (set TOLV_PREFIX or TOLV_DRIVE_C)");
    else if (stat(driveC, &st) != 0 || !S_ISDIR(st.st_mode))
        Say(0, "drive C: is %s, which is not a directory (%s)", driveC, strerror(errno ? errno : ENOTDIR));
    else
        Say(1, "drive C: is %s", driveC);

    char path[700];
    snprintf(path, sizeof path, "%s/system.ini", prefix);
    if (stat(path, &st) != 0) {
        Note("%s is missing: the window system uses its default alarm values", path);
        return;
    }
    // The reader's ranges, so a value it would replace is pointed out.
    static const struct {
        const char *Key;
        uint32_t Index;
        int32_t Minimum, Maximum;
    } Keys[] = {
        {"AlarmsEnabled", SystemValueAlarmsEnabled, 0, 1},     {"WarningFrequency", SystemValueWarningFrequency, 20, 32767},
        {"NoteFrequency", SystemValueNoteFrequency, 20, 32767}, {"ErrorFrequency", SystemValueErrorFrequency, 20, 32767},
        {"WarningDuration", SystemValueWarningDuration, 0, 5000}, {"NoteDuration", SystemValueNoteDuration, 0, 5000},
        {"ErrorDuration", SystemValueErrorDuration, 0, 5000},
    };
    uint32_t profile = ProfileOpen(0, path);
    int bad = 0;
    for (const auto &k : Keys) {
        char value[64];
        if (!profile || ProfileReadString(profile, "System", k.Key, "", value, sizeof value) == 0)
            continue;
        char *end = nullptr;
        long number = strtol(value, &end, 10);
        if (end == value || *end != 0 || number < k.Minimum || number > k.Maximum) {
            Say(0, "%s: %s=%s is outside %d to %d; the window system uses %d instead", path, k.Key, value, k.Minimum,
                k.Maximum, WindowSystemValue(WindowDesktop, k.Index));
            bad = 1;
        }
    }
    if (profile)
        ProfileClose(profile);
    if (!bad)
        Say(1, "%s holds usable alarm values%s", path,
            WindowSystemValue(WindowDesktop, SystemValueAlarmsEnabled) ? "" : " (AlarmsEnabled is 0: own tones off)");
}

// ---- The service, as it published itself ------------------------------------------------

static PublishedService Service;    // what the running service published
static int ServiceRuns;             // 1 when Service is a live service's record

// Reads what the session's service published; says whether one runs and
// whether it runs this tolv's version.
static void CheckService(void)
{
    int stale = 0;
    ServiceRuns = ServiceRecordRead(&Service, &stale);
    if (!ServiceRuns) {
        if (stale)
            Say(0, "no service runs in this session: the one of process %u ended without stopping (killed or "
                   "crashed); start it again with 'tolv shell' (or 'systemctl --user start tolv')",
                Service.ProcessId);
        else
            Say(0, "no service runs in this session: start 'tolv shell' (or 'systemctl --user start tolv'); what "
                   "follows is what a service started from here would see");
        return;
    }
    // A module of another shared layout than the running service's is
    // refused by the session: loading TOLV here (which raises nothing)
    // shows what every program of this tree would meet.
    uint32_t tolv = 0;
    char failName[64];
    if (ModuleLoad(failName, sizeof failName, "TOLV", &tolv) == HostOk)
        ModuleFree(tolv);
    else if (const char *layout = ServiceLayoutProblem())
        Say(0, "%s", layout);
    if (strcmp(Service.Version, TOLV_VERSION) != 0)
        Say(0, "a service runs in this session (process %u), but it is version %s and this tolv is %s: restart it "
               "('systemctl --user restart tolv', or stop and start 'tolv shell') to take up the installed one",
            Service.ProcessId, Service.Version, TOLV_VERSION);
    else
        Say(1, "a service runs in this session (process %u, version %s)", Service.ProcessId, Service.Version);
}

// The media control library for this process's own checks, loaded once:
// 0 when it cannot be loaded.
static uint32_t DoctorMdm(void)
{
    static uint32_t mdm;
    static int tried;
    char failName[64];
    if (!tried && ModuleLoad(failName, sizeof failName, "MDM", &mdm) != HostOk)
        mdm = 0;
    tried = 1;
    return mdm;
}

const char *DeviceErrorText(uint32_t number)
{
    if (number == AudioCheckNoLibrary)
        return "the media control library libMDM.so is missing";
    void *proc = nullptr;
    uint32_t mdm = DoctorMdm();
    if (mdm == 0 || ModuleQueryProc(mdm, "MdmErrorText", &proc) != HostOk)
        return "no text: the media control library libMDM.so cannot be loaded";
    return reinterpret_cast<const char *(*)(uint32_t)>(proc)(number);
}

// Makes this process's outputs those of the service, so that the checks
// below open what it opens: its speaker and audio output as it resolved
// them, and the sound server it would reach.
static void TakeServiceOutputs(void)
{
    char speaker[300];
    snprintf(speaker, sizeof speaker, "%s", Service.Speaker);
    // The PC speaker is named by the device found; the setting takes no device.
    if (strncmp(speaker, "pcspkr:", 7) == 0)
        speaker[6] = 0;
    setenv("TOLV_SPEAKER", speaker, 1);
    setenv("TOLV_AUDIO", Service.Audio, 1);
    if (Service.PulseServer[0])
        setenv("PULSE_SERVER", Service.PulseServer, 1);
    else
        unsetenv("PULSE_SERVER");
    if (Service.RuntimeDir[0])
        setenv("XDG_RUNTIME_DIR", Service.RuntimeDir, 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

static void CheckSpeaker(void)
{
    char name[300] = "";
    // Opens the back end as a tone would, and sounds nothing.
    uint32_t rc = SpeakerCheck(name, sizeof name);
    if (ServiceRuns && Service.SpeakerResult != HostOk)
        Say(0, "the service's speaker (%s) could not be opened when it started: tunes and tones are silent (set "
               "TOLV_SPEAKER for the service to alsa:PCM or pulse:SINK, or log:FILE to record them)",
            Service.Speaker);
    else if (rc != HostOk)
        Say(0, "the %sspeaker (%s) cannot be opened%s: tunes and tones will be silent (try alsa:PCM or pulse:SINK, "
               "or log:FILE to record them)",
            ServiceRuns ? "service's " : "", name, ServiceRuns ? " now" : "");
    else
        Say(1, "the %sspeaker (%s) opens", ServiceRuns ? "service's " : "", name);
}

static void CheckAudio(void)
{
    char name[300] = "";
    uint32_t mdm = DoctorMdm();
    void *proc = nullptr;
    uint32_t rc = AudioCheckNoLibrary;
    if (mdm && ModuleQueryProc(mdm, "MdmCheckOutput", &proc) == HostOk)
        rc = reinterpret_cast<MdmCheckOutputProc>(proc)(1, name, sizeof name);
    else
        snprintf(name, sizeof name, "%s", ServiceRuns ? Service.Audio : "none");
    const char *whose = ServiceRuns ? "service's " : "";
    if (ServiceRuns && Service.AudioResult != 0)
        Say(0, "the service has no audio output (TOLV_AUDIO=%s): %s; waves do not play (set TOLV_AUDIO for the "
               "service to pulse[:SINK], alsa[:PCM], wav:FILE or null)",
            Service.AudioSetting, DeviceErrorText(Service.AudioResult));
    else if (rc != 0)
        Say(0, "the %saudio output (%s) cannot be opened%s: %s; waves will not play", whose, name,
            ServiceRuns ? " now" : "", DeviceErrorText(rc));
    else
        Say(1, "the %saudio output (%s) opens", whose, name);
}

// The loadable modules: where the service loaded them from, or where they
// were looked for.
static void CheckModules(void)
{
    static const struct {
        const char *Name, *Without;
    } Needed[] = {
        {"TOLV", "no service can start"},
        {"MDM", "no wave can play"},
        {"MMIO", "no wave file can be read"},
        {SPEAKER_ALSA_MODULE, "the speaker cannot sound on ALSA"},
        {SPEAKER_PULSE_MODULE, "the speaker cannot sound through the sound server"},
    };
    for (const auto &n : Needed) {
        PublishedService one = {};
        const auto *m = &one.Modules[0];
        for (uint32_t i = 0; ServiceRuns && i < Service.ModuleCount; i++)
            if (strcmp(Service.Modules[i].Name, n.Name) == 0)
                m = &Service.Modules[i];
        if (!ServiceRuns || m == &one.Modules[0]) {
            auto *own = &one.Modules[0];
            own->State = ModuleFindFile(n.Name, own->Path, sizeof own->Path, own->Searched, sizeof own->Searched) ==
                                 HostOk
                             ? ModuleAvailable
                             : ModuleMissing;
        }
        if (m->State == ModuleLoaded)
            Say(1, "module %s: the service loaded %s", n.Name, m->Path);
        else if (m->State == ModuleAvailable)
            Say(1, "module %s: %s is there%s", n.Name, m->Path, ServiceRuns ? " (not loaded by the service yet)" : "");
        else
            Say(0, "module %s: lib%s.so is missing (looked in %s): %s", n.Name, n.Name,
                m->Searched[0] ? m->Searched : "no directory", n.Without);
    }
}

// The audio device error the service recorded in the profile, with its text.
static void CheckRecordedError(uint32_t profile)
{
    char value[64] = "";
    ProfileReadString(profile, AppAlarmSoundsError, "Error", "", value, sizeof value);
    if (value[0] == 0) {
        Say(1, "no audio device error is recorded");
        return;
    }
    Say(0, "the service recorded audio device error %s: %s (once mended, 'tolv error clear' deletes it)", value,
        DeviceErrorText(uint32_t(strtoul(value, nullptr, 10))));
}

// Reports keys that appear more than once in one application: the store
// and the service see only the first.
static void CheckDuplicateKeys(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    std::vector<std::string> seen;
    std::string application;
    char line[8192];
    int duplicates = 0;
    while (fgets(line, sizeof line, f)) {
        size_t length = strcspn(line, "\r\n");
        line[length] = 0;
        if (line[0] == '[') {
            char *close = strchr(line, ']');
            application = close ? std::string(line + 1, size_t(close - line - 1)) : std::string(line + 1);
            continue;
        }
        char *equals = strchr(line, '=');
        if (!equals || application.empty())
            continue;
        std::string key = application + "\n" + std::string(line, size_t(equals - line));
        int again = 0;
        for (const std::string &s : seen)
            again |= s == key;
        if (again) {
            Say(0, "profile %s: [%s] holds the key \"%.*s\" more than once; only the first counts", path,
                application.c_str(), int(equals - line), line);
            duplicates++;
        } else
            seen.push_back(key);
    }
    fclose(f);
    if (!duplicates)
        Say(1, "profile %s holds each key once", path);
}

// The sound theme that theme: entries are looked up in, when the profile
// names one or an entry uses one.
static void CheckSoundTheme(uint32_t profile, uint32_t themeEntries)
{
    char value[260], theme[260], index[4096], origin[400];
    uint32_t named = ProfileReadString(profile, AppAlarmSoundsData, "Theme", "", value, sizeof value) != 0;
    ReadSoundThemeSetting(theme, sizeof theme, origin, sizeof origin);
    DesktopSoundSettings desktop;
    int manager = DesktopSettingsOnce(&desktop);
    if (manager > 0 && desktop.HaveEventSounds)
        Say(desktop.EventSounds, "event sounds %s: Net/EnableEventSounds from %s%s", desktop.EventSounds ? "on" : "off",
            desktop.Origin, desktop.EventSounds ? "" : "; tunes and waves stay silent, codes 0 to 2 sound their fallback tones");
    else
        Note("event sounds: %s; EnableSounds alone decides",
             manager == -2 ? "the X display does not answer" : manager < 0 ? "no X display to ask"
             : manager == 0 ? "the display has no XSETTINGS manager"
                                                                : "the XSETTINGS manager does not publish the switch");
    if (!named && themeEntries == 0)
        return;
    uint32_t rc = SoundThemeFindIndex(theme, index, sizeof index);
    char chain[512];
    SoundThemeChainNames(theme, chain, sizeof chain);
    if (rc == HostOk)
        Say(1, "sound theme \"%s\" from %s: described by %s; theme: names are looked up in %s", theme, origin, index,
            chain);
    else if (strcmp(theme, SoundThemeDefault) != 0)
        Say(0, "sound theme \"%s\" (from %s) is %s under $XDG_DATA_HOME/sounds or $XDG_DATA_DIRS: theme: names are "
               "looked up in %s",
            theme, origin, rc == HostErrorInvalidParameter ? "not a theme name, so it is looked up nowhere" : "installed nowhere",
            chain[0] ? chain : "unthemed files only");
    else
        Say(themeEntries == 0, "the freedesktop sound theme is not installed (Debian: sound-theme-freedesktop)%s",
            themeEntries ? "; theme: names find only unthemed files" : "");
}

static void CheckSounds(uint32_t profile)
{
    char value[EntryBufferBytes];
    ProfileReadString(profile, AppAlarmSoundsData, "EnableSounds", "TRUE", value, 260);
    if (!TextEqualNoCase(value, "TRUE"))
        Say(0, "EnableSounds is \"%s\", not TRUE: the service sounds no tune and no wave (set it with 'tolv "
               "setting set EnableSounds TRUE')",
            value);
    static char keys[65536];
    uint32_t length = ProfileReadString(profile, AppAlarmSounds, nullptr, "", keys, sizeof keys);
    if (length == 0)
        Note("no alarm sounds are configured: codes 0 to 2 get the window system's own tones");
    uint32_t themeEntries = 0;
    for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
        const char *key = keys + i;
        char canonical[12];
        TextFromInteger(TextToInteger(key), canonical);
        uint32_t code = uint32_t(TextToInteger(key));
        if (strcmp(canonical, key) != 0) {
            Say(0, "entry \"%s\": not an alarm code as the service writes it (%s), so it is never looked up", key,
                canonical);
            continue;
        }
        if (code == 998 || code == 999 || (code >= 1000 && code <= 1012)) {
            Say(0, "entry %u: a request code, never looked up for a sound", code);
            continue;
        }
        ProfileReadString(profile, AppAlarmSounds, key, " ", value, sizeof value);
        SoundEntry entry;
        SplitSoundEntry(value, key, &entry);
        if (entry.FileName[0] == 0) {
            Note("entry %u names no file: nothing sounds%s", code, code <= 2 ? " but the window system's tone" : "");
            continue;
        }
        const char *held = code >= 3 && code <= 6 ? "preloaded by the service at its start (after an edit of the file, "
                                                    "'tolv alarm reload:N' reloads it)"
                                                  : "read at each alarm";
        if (SoundThemeEntryId(entry.FileName) != nullptr) {
            themeEntries++;
            // The slot remembers the entry's text, not the file it came to.
            if (code >= 3 && code <= 6)
                held = "preloaded by the service (a changed theme, or a changed folder of it within 5 s, reloads "
                       "it)";
        }
        SoundCheck check;
        if (CheckSoundName(entry.FileName, &check))
            Say(1, "entry %u: %s is %s, from %s; %s%s", code, entry.FileName, check.Detail, check.Resolved, held,
                check.Kind == SoundKindWave && check.SizeBytes < 64000 ? "; small enough to be held in memory" : "");
        else
            Say(0, "entry %u: %s: %s", code, entry.FileName, check.Detail);
    }
    CheckSoundTheme(profile, themeEntries);
}

static void CheckProfile(void)
{
    ProfilePlace place;
    if (!LocateServiceProfile(&place)) {
        if (place.Missing)
            Say(0, "there is no profile %s: the service uses its defaults and sounds only the window system's tones "
                   "(run 'tolv init')",
                place.LinuxPath);
        else
            Say(0, "%s", place.Problem);
        return;
    }
    if (place.Missing) {
        Say(0, "there is no profile %s yet: the service uses its defaults (run 'tolv init')", place.LinuxPath);
        return;
    }
    // MMBASE may end in a separator before the service's "\VORN.INI":
    // shown as one, as the path maps.
    char shown[sizeof place.DosPath];
    uint32_t n = 0;
    for (const char *p = place.DosPath; *p && n + 1 < sizeof shown; p++)
        if (!(*p == '\\' && n > 0 && shown[n - 1] == '\\'))
            shown[n++] = *p;
    shown[n] = 0;
    if (ServiceRuns && Service.Profile[0] && strcmp(Service.Profile, place.LinuxPath) != 0)
        Say(0, "the service reads the profile %s, but this terminal's settings (MMBASE, TOLV_PREFIX) name %s: "
               "what follows is about the latter",
            Service.Profile, place.LinuxPath);
    Say(1, "profile %s (%s%s%s) is readable, %llu bytes (the cap is 4 MiB)", place.LinuxPath, shown,
        place.LinkTarget[0] ? ", a link to " : "", place.LinkTarget, (unsigned long long)place.SizeBytes);
    CheckDuplicateKeys(place.LinuxPath);
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place.DosPath);
    if (!profile) {
        Say(0, "the profile store cannot open %s", place.LinuxPath);
        return;
    }
    CheckSounds(profile);
    CheckRecordedError(profile);
    ProfileClose(profile);
}

// Raises reload-volume, which sounds nothing, and says who answered.
static void CheckAnswer(void)
{
    uint32_t answer = WindowAlarm(WindowDesktop, 999);
    HandoffReport report = {};
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) == HostOk && ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) == HostOk)
        reinterpret_cast<HandoffReportProc>(proc)(&report);
    if (!proc && ServiceLayoutProblem())
        Say(0, "reload-volume was raised: %s", ServiceLayoutProblem());
    else if (!proc || report.Calls == 0)
        Say(0, "reload-volume was raised: no service took it (no hook is installed in this session)");
    else if (report.LastOutcome == HandoffTimedOut || report.LastOutcome == HandoffBusy)
        Say(1, "reload-volume was raised: the service is busy sounding an alarm (the request is served when the "
               "sound in progress has ended, unless a later alarm replaces it)");
    else if (report.LastOutcome == HandoffNotAttached)
        Say(0, "reload-volume was raised: this process could not attach to the session's service");
    else
        Say(answer != 0, "reload-volume was raised: the service answered %u", answer);
}

int DoctorCommand(int argc, char **argv)
{
    int reload = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--reload") == 0)
            reload = 1;
        else {
            fputs(DoctorUsage, stderr);
            return ExitUsage;
        }
    }
    Problems = 0;
    CheckSession();
    CheckPrefix();
    CheckService();
    CheckModules();
    if (ServiceRuns)
        TakeServiceOutputs();
    CheckSpeaker();
    CheckAudio();
    CheckProfile();
    if (reload)
        CheckAnswer();
    if (Problems)
        printf("%d problem%s found\n", Problems, Problems == 1 ? "" : "s");
    else
        printf("all is well\n");
    return Problems ? ExitFailure : ExitOk;
}
