// SPDX-License-Identifier: MIT
// `tolv doctor`: looks at everything the service depends on and says, a
// sentence each, what it found: the session directory, the prefix and its
// system values, the service, the speaker and the audio output, the profile,
// and every configured sound. Nothing is written and nothing sounds (the one
// request it raises, reload-volume, only re-reads two settings). Exit status
// 1 when something is wrong.
//
// A sound name of a new kind is checked by CheckSoundName (sound_check.cpp);
// what it prints here comes from that check's Detail and Resolved.
#include "config/format_entry.h"
#include "config/format_text.h"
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

#include <alsa/asoundlib.h>
#include <errno.h>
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
    "usage: tolv doctor\n"
    "Checks the session directory, the prefix and its system values, whether a service runs,\n"
    "the speaker and the audio output, the profile (readable, size, duplicate keys) and every\n"
    "configured sound (exists, opens, the file it resolves to, preloaded or read at each alarm).\n"
    "Writes nothing. Exit status 0 when all is well, 1 when something is wrong.\n";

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

// Raises reload-volume, which sounds nothing: it tells whether a service
// answers in this session.
static void CheckService(void)
{
    HandoffReport before = {}, after = {};
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) == HostOk && ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) == HostOk)
        reinterpret_cast<HandoffReportProc>(proc)(&before);
    WindowAlarm(WindowDesktop, 999);
    proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) == HostOk && ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) == HostOk)
        reinterpret_cast<HandoffReportProc>(proc)(&after);
    if (!proc && ServiceLayoutProblem())
        Say(0, "%s", ServiceLayoutProblem());
    else if (!proc || after.Calls == before.Calls)
        Say(0, "no service runs in this session: start 'tolv shell' (or 'systemctl --user start tolv')");
    else if (after.LastOutcome == HandoffTimedOut)
        Say(1, "a service runs (process %u) but is busy: it did not answer within 200 ms", after.ServiceProcessId);
    else if (after.LastOutcome == HandoffBusy)
        Say(1, "a service runs (process %u) and is busy sounding an alarm", after.ServiceProcessId);
    else if (after.LastOutcome == HandoffNotAttached)
        Say(0, "this process could not attach to the session's service");
    else
        Say(1, "a service runs in this session (process %u) and answers", after.ServiceProcessId);
}

static void CheckSpeaker(void)
{
    const char *speaker = getenv("TOLV_SPEAKER");
    const char *name = speaker && *speaker ? speaker : "default: pcspkr where it exists, else alsa";
    // One millisecond of silence opens the back end as a tone would.
    if (SpeakerBeep(SpeakerSilenceHz, 1) == HostOk)
        Say(1, "the speaker (TOLV_SPEAKER=%s) opens", name);
    else
        Say(0, "the speaker (TOLV_SPEAKER=%s) cannot sound: tunes and tones will be silent (try alsa:PCM, or "
               "log:FILE to record them)",
            name);
}

// Truth value: a PulseAudio-protocol server accepts a connection.
static int PulseServerAnswers(char *where, size_t whereSizeBytes)
{
    const char *server = getenv("PULSE_SERVER");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    char path[108];
    if (server && strncmp(server, "unix:", 5) == 0)
        snprintf(path, sizeof path, "%s", server + 5);
    else if (server && server[0] == '/')
        snprintf(path, sizeof path, "%s", server);
    else if (!server && runtime)
        snprintf(path, sizeof path, "%s/pulse/native", runtime);
    else {
        snprintf(where, whereSizeBytes, "%s", server ? server : "no XDG_RUNTIME_DIR");
        return 0;
    }
    snprintf(where, whereSizeBytes, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    int ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

static void CheckAudio(void)
{
    const char *audio = getenv("TOLV_AUDIO");
    char where[300];
    if (!audio || !*audio)
        audio = PulseServerAnswers(where, sizeof where) ? "pulse" : "alsa";
    if (strcmp(audio, "null") == 0) {
        Say(1, "the audio output is null: waves play at real-time pace and are discarded");
    } else if (strncmp(audio, "wav:", 4) == 0) {
        int32_t fd = -1;
        char refused[512] = "";
        uint32_t rc = FileOpenForWrite(audio + 4, FileWriteShared, O_WRONLY | O_CREAT | O_APPEND, 0600, &fd, refused,
                                       sizeof refused);
        if (rc == HostOk) {
            close(fd);
            Say(1, "the audio output appends waves to %s", audio + 4);
        } else
            Say(0, "the audio output %s cannot be opened: %s%s%s", audio, HostResultText(rc), refused[0] ? ": " : "",
                refused);
    } else if (strncmp(audio, "pulse", 5) == 0) {
        if (PulseServerAnswers(where, sizeof where))
            Say(1, "the audio output %s: the sound server at %s answers", audio, where);
        else
            Say(0, "the audio output %s: no sound server answers at %s", audio, where);
    } else if (strncmp(audio, "alsa", 4) == 0) {
        const char *pcm = audio[4] == ':' ? audio + 5 : "default";
        snd_pcm_t *handle = nullptr;
        int rc = snd_pcm_open(&handle, pcm, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc == 0) {
            snd_pcm_close(handle);
            Say(1, "the audio output alsa:%s opens", pcm);
        } else if (rc == -EBUSY || rc == -EAGAIN)
            Say(1, "the audio output alsa:%s is there but busy now (%s): it may be playing", pcm, snd_strerror(rc));
        else
            Say(0, "the audio output alsa:%s cannot be opened: %s", pcm, snd_strerror(rc));
    } else
        Say(0, "TOLV_AUDIO=%s is not an output (pulse[:SINK], alsa[:PCM], wav:FILE, null)", audio);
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
    uint32_t named = ProfileReadString(profile, "VORN2_AlarmSoundsData", "Theme", "", value, sizeof value) != 0;
    ReadSoundThemeSetting(theme, sizeof theme, origin, sizeof origin);
    DesktopSoundSettings desktop;
    int manager = DesktopSettingsOnce(&desktop);
    if (manager > 0 && desktop.HaveEventSounds)
        Say(desktop.EventSounds, "event sounds %s: Net/EnableEventSounds from %s%s", desktop.EventSounds ? "on" : "off",
            desktop.Origin, desktop.EventSounds ? "" : "; tunes and waves stay silent, codes 0 to 2 sound their fallback tones");
    else
        Note("event sounds: %s; EnableSounds alone decides",
             manager < 0 ? "no X display to ask" : manager == 0 ? "the display has no XSETTINGS manager"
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
    ProfileReadString(profile, "VORN2_AlarmSoundsData", "EnableSounds", "TRUE", value, 260);
    if (!TextEqualNoCase(value, "TRUE"))
        Say(0, "EnableSounds is \"%s\", not TRUE: the service sounds no tune and no wave (set it with 'tolv "
               "setting set EnableSounds TRUE')",
            value);
    static char keys[65536];
    uint32_t length = ProfileReadString(profile, "VORN2_AlarmSounds", nullptr, "", keys, sizeof keys);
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
        ProfileReadString(profile, "VORN2_AlarmSounds", key, " ", value, sizeof value);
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
    Say(1, "profile %s (%s%s%s) is readable, %llu bytes (the cap is 4 MiB)", place.LinuxPath, place.DosPath,
        place.LinkTarget[0] ? ", a link to " : "", place.LinkTarget, (unsigned long long)place.SizeBytes);
    CheckDuplicateKeys(place.LinuxPath);
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), place.DosPath);
    if (!profile) {
        Say(0, "the profile store cannot open %s", place.LinuxPath);
        return;
    }
    CheckSounds(profile);
    ProfileClose(profile);
}

int DoctorCommand(int argc, char **argv)
{
    (void)argv;
    if (argc != 0) {
        fputs(DoctorUsage, stderr);
        return ExitUsage;
    }
    Problems = 0;
    CheckSession();
    CheckPrefix();
    CheckService();
    CheckSpeaker();
    CheckAudio();
    CheckProfile();
    if (Problems)
        printf("%d problem%s found\n", Problems, Problems == 1 ? "" : "s");
    else
        printf("all is well\n");
    return Problems ? ExitFailure : ExitOk;
}
