// The tolv command: the desktop shell stand-in that runs the service
// (`tolv shell`), raising alarms (`tolv alarm`), editing the profile and the
// system values, the tune tools and a demo. It links only the host library;
// TOLV itself is loaded by name through the host's module loader.
#include "config/format_text.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/session.h"
#include "platform/soundserver.h"
#include "platform/speaker.h"
#include "platform/window.h"
#include "service/report.h"
#include "service/start.h"
#include "tools/bell_bridge.h"
#include "tools/default_files.h"
#include "tools/tool.h"
#include "tools/tune_tools.h"
#include "tools/service_manager.h"
#include "platform/mdm/mdm.h"
#include "platform/speaker_output.h"

#include <sndfile.h>
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Usage ------------------------------------------------------------------------

static const char UsageText[] =
    "usage: tolv COMMAND [ARGS]\n"
    "\n"
    "  shell                      run the alarm sound service in the foreground (Ctrl-C stops it)\n"
    "  alarm [--each] CODE...     raise alarms one after another; prints each answer, who gave it and\n"
    "                             its time (--each: wait until each sound has ended before the next)\n"
    "                             CODE: a number 0-4294967295, or warning (0), note (1), error (2),\n"
    "                             startup (7), clear-error (998), reload-volume (999), reload:N (1000+N)\n"
    "  demo                       raise warning, note, error and start-up alarms with a pause between\n"
    "  init                       restore every missing default file (profile, sounds, system values)\n"
    "  doctor                     check the session, prefix, outputs, profile and every sound\n"
    "  entry list                 list the configured alarm sounds\n"
    "  entry show CODE            show one alarm code's entry\n"
    "  entry set [--force] CODE FILE[#DESCRIPTION[#VOLUME]]\n"
    "                             configure a code's sound (checked first; stored as an absolute path)\n"
    "  entry remove CODE          remove a code's sound\n"
    "  setting show               show EnableSounds, Volume and ApplyVolumeToAll\n"
    "  setting set NAME VALUE     change a setting (the service re-reads it)\n"
    "  error show                 show the recorded audio device error\n"
    "  error clear                delete the recorded error (raises clear-error)\n"
    "  system show                show the window system's alarm values\n"
    "  system set KEY VALUE       change one (AlarmsEnabled, WarningFrequency, ...)\n"
    "  tune check FILE[+SECTION]  show a tune as the service would play it\n"
    "  tune render FILE[+SECTION] OUT.wav\n"
    "                             write a tune as the speaker sounds it to a WAV file\n"
    "\n"
    "  --version                  the version; 'tolv COMMAND --help' for one command\n"
    "\n"
    "Environment: TOLV_PREFIX, TOLV_RUNTIME_DIR, TOLV_SPEAKER (pcspkr, pulse[:SINK], alsa[:PCM], log:FILE, null),\n"
    "TOLV_AUDIO (pulse[:SINK], alsa[:PCM], wav:FILE, null), MMBASE (the directory of VORN.INI; default C:\\),\n"
    "DISPLAY (the X display whose bells the shell raises; TOLV_X11_BELL=0 leaves them alone),\n"
    "XDG_DATA_HOME and XDG_DATA_DIRS (where the sound themes of theme:ID entries are looked up).\n";

static int Usage(const char *problem)
{
    if (problem)
        fprintf(stderr, "tolv: %s\n(run 'tolv --help' for the commands)\n", problem);
    else
        fputs(UsageText, stdout);
    return problem ? ExitUsage : ExitOk;
}

static double MonotonicMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// ---- Alarm codes ------------------------------------------------------------------

struct CodeName {
    const char *Name;
    uint32_t Code;
};

static const CodeName CodeNames[] = {
    {"warning", 0},       {"note", 1},           {"error", 2},
    {"startup", 7},       {"clear-error", 998},  {"reload-volume", 999},
};

// Reads a whole decimal number 0..max; 1 on success.
static int ParseNumber(const char *text, uint64_t max, uint64_t *value)
{
    if (*text == '\0')
        return 0;
    uint64_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + uint64_t(*p - '0');
        if (n > max)
            return 0;
    }
    *value = n;
    return 1;
}

int ParseAlarmCode(const char *text, uint32_t *code)
{
    for (const CodeName &n : CodeNames)
        if (strcmp(text, n.Name) == 0) {
            *code = n.Code;
            return 1;
        }
    uint64_t value = 0;
    if (strncmp(text, "reload:", 7) == 0) {
        if (!ParseNumber(text + 7, 12, &value))
            return 0;
        *code = uint32_t(1000 + value);
        return 1;
    }
    if (!ParseNumber(text, 0xFFFFFFFFull, &value))
        return 0;
    *code = uint32_t(value);
    return 1;
}

static const char *CodeMeaning(uint32_t code)
{
    switch (code) {
    case 0: return "warning";
    case 1: return "note";
    case 2: return "error";
    case 7: return "start-up";
    case 998: return "clear error";
    case 999: return "reload volume";
    default: return code >= 1000 && code <= 1012 ? "reload entry" : "";
    }
}

const char *SessionProblem(void)
{
    static char text[700];
    char runtime[512];
    uint32_t rc = SessionRuntimeDir(runtime, sizeof runtime);
    if (rc == HostOk)
        return nullptr;
    snprintf(text, sizeof text, "the session directory cannot be used: %s",
             rc == HostErrorSession && SessionLastError()[0] ? SessionLastError() : HostResultText(rc));
    return text;
}

// The hook's account of this thread's handoffs, when the window system has
// TOLV loaded here for its hook; 0 when it has not (no hook was called).
static int QueryHandoff(HandoffReport *report)
{
    memset(report, 0, sizeof *report);
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) != HostOk ||
        ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) != HostOk)
        return 0;
    reinterpret_cast<HandoffReportProc>(proc)(report);
    return 1;
}

// Who gave an answer, for one line of `tolv alarm`.
static const char *AnswerSource(uint32_t code, uint32_t answer, const HandoffReport *before,
                                const HandoffReport *after, int reached)
{
    if (!reached || after->Calls == before->Calls) {
        if (code <= 2)
            return answer ? "no service: answered by the window system's own tone"
                          : "no service, and the window system's own tones are off (AlarmsEnabled 0)";
        return "no service: nothing sounded (the window system's own tone is only for codes 0 to 2)";
    }
    switch (after->LastOutcome) {
    case HandoffTimedOut:
        return "timed out: the service is busy; a later alarm may replace this one";
    case HandoffNotAttached:
        return "this process could not attach to the session's service";
    default:
        if (answer && code <= 2)
            return "from the service";
        return answer ? "from the service" : "from the service: nothing is configured for this code";
    }
}

// Raises one alarm and prints its answer and who gave it. Returns the
// answer; `*timedOut` is set when the time limit gave it.
static uint32_t RaiseAndReport(uint32_t code, int *timedOut)
{
    HandoffReport before, after;
    QueryHandoff(&before);
    double start = MonotonicMs();
    uint32_t answer = WindowAlarm(WindowDesktop, code);
    double took = MonotonicMs() - start;
    int reached = QueryHandoff(&after);
    const char *meaning = CodeMeaning(code);
    printf("alarm %u%s%s%s: answer %u (%s) in %.1f ms: %s\n", code, *meaning ? " (" : "", meaning,
           *meaning ? ")" : "", answer, answer ? "taken care of" : "not taken", took,
           AnswerSource(code, answer, &before, &after, reached));
    fflush(stdout);
    if (timedOut)
        *timedOut = reached && after.Calls != before.Calls && after.LastOutcome == HandoffTimedOut;
    return answer;
}

// Waits until the service has sounded what it took: a tune or a fallback
// tone keeps the dispatcher busy, which a reload-volume request (999, which
// only re-reads the volume settings) answered by the time limit shows; a
// wave keeps the audio device open until it has been played. Gives up
// after `limitMs`. 1 when the service is idle, 0 when it gave up or no
// service runs.
static int AwaitServiceIdle(int limitMs)
{
    double end = MonotonicMs() + limitMs;
    while (MonotonicMs() < end) {
        HandoffReport before, after;
        QueryHandoff(&before);
        WindowAlarm(WindowDesktop, 999);
        if (!QueryHandoff(&after) || after.Calls == before.Calls)
            return 0;
        if (after.LastOutcome == HandoffTimedOut)
            continue;   // the 200 ms wait was the pause
        // The probe was served after everything before it, so a wave has
        // reached the device by now.
        while (after.WaveInPlay && MonotonicMs() < end) {
            usleep(20000);
            QueryHandoff(&after);
        }
        return !after.WaveInPlay;
    }
    return 0;
}

static const char AlarmUsage[] =
    "usage: tolv alarm [--each] CODE...\n"
    "Raises each alarm through the window system's alarm call and prints its answer (1 = taken\n"
    "care of), who gave it and how long the call took: the service; the 200 ms time-out while the\n"
    "service is busy (a later alarm may then replace this one); or, with no service, the window\n"
    "system's own tone (codes 0 to 2 only).\n"
    "--each waits until each sound has ended before the next code, so every code sounds.\n"
    "CODE: a number 0-4294967295, or warning (0), note (1), error (2), startup (7),\n"
    "clear-error (998), reload-volume (999), reload:N (1000+N, N 0 to 12).\n"
    "Exit status: 0 when every answer was nonzero, 1 when one was 0, 2 for bad usage.\n";

static int CommandAlarm(int argc, char **argv)
{
    int each = 0;
    if (argc >= 1 && strcmp(argv[0], "--each") == 0) {
        each = 1;
        argc--;
        argv++;
    }
    if (argc < 1)
        return Usage("alarm: give at least one alarm code");
    uint32_t codes[256];
    if (argc > 256)
        return Usage("alarm: at most 256 codes at once");
    for (int i = 0; i < argc; i++)
        if (!ParseAlarmCode(argv[i], &codes[i])) {
            fprintf(stderr, "tolv: alarm: '%s' is not an alarm code (a number 0-4294967295 or a name)\n", argv[i]);
            return ExitUsage;
        }
    const char *problem = SessionProblem();
    if (problem)
        fprintf(stderr, "tolv: alarm: %s: no service can be reached; codes 0 to 2 get the window system's own tone\n",
                problem);
    int status = ExitOk;
    for (int i = 0; i < argc; i++) {
        int timedOut = 0;
        if (RaiseAndReport(codes[i], &timedOut) == 0)
            status = ExitFailure;
        // The last code needs no wait: nothing follows it.
        if (each && i + 1 < argc && !AwaitServiceIdle(60000)) {
            HandoffReport report;
            if (QueryHandoff(&report) && report.Calls)
                fprintf(stderr, "tolv: alarm: the service stayed busy for 60 s; going on\n");
        }
    }
    return status;
}

static int CommandDemo(void)
{
    static const uint32_t DemoCodes[] = {7, 0, 1, 2};
    printf("demo: raising start-up, warning, note and error alarms, each after the previous sound\n");
    for (uint32_t code : DemoCodes) {
        RaiseAndReport(code, nullptr);
        AwaitServiceIdle(60000);
        sleep(1);
    }
    return ExitOk;
}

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
    if (stat(path, &st) == 0)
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
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    if (f == nullptr) {
        fprintf(stderr, "%stolv: cannot write %s: %s\n", ErrorLinePrefix(LineError), path, sf_strerror(nullptr));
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
        if (mkdir(partial, 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "%stolv: cannot create %s: %s\n", ErrorLinePrefix(LineError), partial, strerror(errno));
            return 0;
        }
        *p = '/';
    }
    if (mkdir(partial, 0755) == 0 || errno == EEXIST)
        return 1;
    fprintf(stderr, "%stolv: cannot create %s: %s\n", ErrorLinePrefix(LineError), path, strerror(errno));
    return 0;
}

// Writes a new file; one that exists already is left alone. 1 when the
// file is there afterwards; `*created` tells whether this call made it.
static int WriteNewFile(const char *path, const unsigned char *bytes, uint32_t sizeBytes, int *created)
{
    *created = 0;
    FILE *f = fopen(path, "wbx");
    if (f == nullptr) {
        if (errno == EEXIST)
            return 1;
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

// Writes the default profile at `dosPath` (which does not exist).
static int WriteDefaultProfile(const char *dosPath, const char *linuxPath)
{
    errno = 0;
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), dosPath);
    int ok = profile != 0;
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "EnableSounds", "TRUE");
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "Volume", "70");
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "ApplyVolumeToAll", "TRUE");
    for (const DefaultEntry &e : DefaultEntries) {
        char key[12];
        snprintf(key, sizeof key, "%u", e.Code);
        ok = ok && ProfileWriteString(profile, "VORN2_AlarmSounds", key, e.Value);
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
        if (!WriteDefaultProfile(place.DosPath, place.LinuxPath))
            return 0;
        restored++;
        if (verbose)
            fprintf(stderr, "%stolv: created the default profile %s\n", ErrorLinePrefix(LineInfo), place.LinuxPath);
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

// ---- tolv shell -------------------------------------------------------------------------

// Why the start entry started nothing, as the library tells it: the exit
// status and message of `tolv shell`.
static int ReportStartRefusal(uint32_t result, uint32_t processId)
{
    switch (result) {
    case ServiceAlreadyRunning:
        fprintf(stderr, "%stolv shell: a service is already running in this session (process %u)\n", ErrorLinePrefix(LineWarning), processId);
        return ExitRefused;
    case ServiceNotAttached:
        fprintf(stderr, "%stolv shell: the service did not start: TOLV has no shared record in this session "
                        "(a library of another layout may still be loaded by a running program)\n", ErrorLinePrefix(LineError));
        break;
    case ServiceNoSessionIdentity:
        fprintf(stderr, "%stolv shell: the service did not start: the session's process table is unusable: %s\n", ErrorLinePrefix(LineError),
                SessionLastError());
        break;
    case ServiceNoThread:
        fprintf(stderr, "%stolv shell: the service did not start: its dispatcher thread could not be created\n", ErrorLinePrefix(LineError));
        break;
    case ServiceNotShellProcess:
        fprintf(stderr, "%stolv shell: the service did not start: VELDRANE_PROCESS is not YES\n", ErrorLinePrefix(LineError));
        break;
    default:
        fprintf(stderr, "%stolv shell: the service did not start (start result %u)\n", ErrorLinePrefix(LineError), result);
        break;
    }
    return ExitFailure;
}

// Opens the audio output the media control library will use, without
// playing: the library's own choice (TOLV_AUDIO, else pulse when a sound
// server answers, else alsa). MdmOk or its error number; `name` receives
// the output, or why the library is not there.
// The text of a result of CheckAudioOutput.
static const char *MdmResultText(uint32_t mdm, uint32_t result)
{
    void *proc = nullptr;
    if (result == AudioCheckNoLibrary)
        return "the media control library libMDM.so is missing";
    if (mdm == 0 || ModuleQueryProc(mdm, "MdmErrorText", &proc) != HostOk)
        return "unknown error";
    return reinterpret_cast<const char *(*)(uint32_t)>(proc)(result);
}

static uint32_t CheckAudioOutput(uint32_t mdm, char *name, uint32_t nameSizeBytes)
{
    void *proc = nullptr;
    if (mdm == 0 || ModuleQueryProc(mdm, "MdmCheckOutput", &proc) != HostOk) {
        snprintf(name, nameSizeBytes, "none (the media control library libMDM.so is missing)");
        return AudioCheckNoLibrary;
    }
    return reinterpret_cast<MdmCheckOutputProc>(proc)(name, nameSizeBytes);
}

// Writes what this service sees to the session, for `tolv doctor`.
static void PublishService(const char *speaker, uint32_t speakerCheck, const char *audio, uint32_t audioCheck)
{
    static PublishedService record;
    ServiceRecordFill(&record, speaker, speakerCheck, audio, audioCheck);
    ProfilePlace place;
    LocateServiceProfile(&place);
    snprintf(record.Profile, sizeof record.Profile, "%s", place.LinuxPath);
    ServiceRecordPublish(&record);
}

// 1 when this process has loaded a module since `*loadedMask` was taken;
// updates the mask (bit i: the i-th of the modules the record names).
static int ModulesChanged(uint32_t *loadedMask)
{
    static const char *const Names[] = {"TOLV", "MDM", "MMIO", SPEAKER_PULSE_MODULE};
    uint32_t mask = 0, module = 0;
    for (uint32_t i = 0; i < sizeof Names / sizeof Names[0]; i++)
        if (ModuleQueryHandle(Names[i], &module) == HostOk)
            mask |= 1u << i;
    int changed = mask != *loadedMask;
    *loadedMask = mask;
    return changed;
}

static int CommandShell(void)
{
    char failName[260] = "";
    setenv("VELDRANE_PROCESS", "YES", 1);
    JournalLinesInit();
    EnsureDefaultPrefix(1, 0);

    // Signals are blocked before any service thread exists, so every thread
    // inherits the mask and only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    uint32_t module = 0;
    uint32_t rc = ModuleLoad(failName, sizeof failName, "TOLV", &module);
    if (rc != HostOk) {
        char searched[1200] = "", path[600];
        ModuleFindFile(failName, path, sizeof path, searched, sizeof searched);
        fprintf(stderr, "%stolv shell: cannot load %s: %s%s%s\n", ErrorLinePrefix(LineError), failName,
                rc == HostErrorSession && SessionLastError()[0] ? SessionLastError() : HostResultText(rc),
                rc == HostErrorModuleNotFound ? "; looked in " : "", rc == HostErrorModuleNotFound ? searched : "");
        return ExitFailure;
    }
    void *entry = nullptr, *resultEntry = nullptr;
    if (ModuleQueryProc(module, "SYSDLLSOrd1", &entry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_RESULT_NAME, &resultEntry) != HostOk) {
        fprintf(stderr, "%stolv shell: TOLV has no start entry\n", ErrorLinePrefix(LineError));
        ModuleFree(module);
        return ExitFailure;
    }
    // The outputs are checked by opening them before the service starts, so
    // that no sound of the start-up alarm holds a check (and `ready`) up.
    // The media control library is the one the service then uses: the
    // loader hands TOLV this process's copy.
    char speakerName[300] = "", audioName[300] = "";
    uint32_t speakerCheck = SpeakerCheck(speakerName, sizeof speakerName);
    uint32_t mdm = 0;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != HostOk)
        mdm = 0;
    uint32_t audioCheck = CheckAudioOutput(mdm, audioName, sizeof audioName);
    reinterpret_cast<uint32_t (*)(void)>(entry)();
    // The start call answers with the start-up alarm's result, so 0 alone
    // does not tell a refusal; the library keeps the cause.
    uint32_t owner = 0;
    uint32_t started = reinterpret_cast<ServiceStartResultProc>(resultEntry)(&owner);
    if (started != ServiceStarted) {
        int status = ReportStartRefusal(started, owner);
        ModuleFree(module);
        if (mdm)
            ModuleFree(mdm);
        return status;
    }
    printf("%soutputs: speaker %s, audio %s\n", OutputLinePrefix(LineInfo), speakerName, audioName);
    if (speakerCheck != HostOk)
        fprintf(stderr,
                "%stolv shell: the speaker (%s) cannot sound on this machine; tunes and tones will be silent. Set "
                "TOLV_SPEAKER=log:FILE to record them, or alsa:PCM or pulse:SINK for another device.\n",
                ErrorLinePrefix(LineWarning), speakerName);
    if (audioCheck != MdmOk)
        fprintf(stderr,
                "%stolv shell: the audio output (%s) cannot be opened: %s; waves will not play and codes 0 to 2 "
                "sound their fallback tones. Set TOLV_AUDIO to another output (pulse[:SINK], alsa[:PCM], "
                "wav:FILE, null).\n",
                ErrorLinePrefix(LineWarning), audioName, MdmResultText(mdm, audioCheck));
    BellBridgeStart();
    uint32_t loadedMask = 0;
    ModulesChanged(&loadedMask);
    PublishService(speakerName, speakerCheck, audioName, audioCheck);
    char runtime[512] = "";
    SessionRuntimeDir(runtime, sizeof runtime);
    printf("%sready: alarm sound service running (session %s); raise alarms with 'tolv alarm CODE' from another "
           "terminal, stop with Ctrl-C\n",
           OutputLinePrefix(LineInfo), runtime);
    fflush(stdout);
    ServiceManagerNotify("READY=1");

    // A module loaded later (the speaker's pulse output at its first tone)
    // is published when it has come.
    int signal = 0;
    for (;;) {
        timespec wait = {2, 0};
        signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal > 0)
            break;
        if (ModulesChanged(&loadedMask))
            PublishService(speakerName, speakerCheck, audioName, audioCheck);
    }
    ServiceManagerNotify("STOPPING=1");
    ServiceRecordWithdraw();
    printf("%sstopping (signal %d)\n", OutputLinePrefix(LineInfo), signal);
    fflush(stdout);
    // The bridge raises alarms through TOLV's hook; it ends first.
    BellBridgeStop();
    // The service process's detach stops the service threads; the library
    // waits for them, within a second in all, before it lets go.
    ModuleFree(module);
    if (mdm)
        ModuleFree(mdm);
    return ExitOk;
}

// ---- main ----------------------------------------------------------------------------------

// The usage of one command, for `tolv COMMAND --help`; null for an unknown one.
static const char *CommandUsage(const char *command)
{
    if (strcmp(command, "alarm") == 0)
        return AlarmUsage;
    if (strcmp(command, "shell") == 0)
        return "usage: tolv shell\n"
               "Runs the alarm sound service of this session in the foreground until SIGINT or SIGTERM.\n"
               "A first run lays out the default prefix. While it runs, the bells of the X display that\n"
               "DISPLAY names are raised as alarms (see [TOLV_Bells] in the README; TOLV_X11_BELL=0 leaves\n"
               "them alone). Exit status: 0 after a clean stop, 1 when the start failed, 3 when a live\n"
               "service already runs in this session.\n";
    if (strcmp(command, "demo") == 0)
        return "usage: tolv demo\n"
               "Raises the start-up, warning, note and error alarms, each after the previous sound ended.\n";
    if (strcmp(command, "init") == 0)
        return "usage: tolv init\n"
               "Restores every missing default file: the profile VORN.INI (unless MMBASE names your own),\n"
               "the tunes and the chime under C:\\SOUNDS, and <prefix>/system.ini. Existing files are\n"
               "never touched.\n";
    if (strcmp(command, "doctor") == 0)
        return DoctorUsage;
    if (strcmp(command, "entry") == 0 || strcmp(command, "setting") == 0 || strcmp(command, "error") == 0)
        return ProfileCommandUsage(command);
    if (strcmp(command, "system") == 0)
        return SystemUsage;
    if (strcmp(command, "tune") == 0)
        return "usage: tolv tune check FILE[+SECTION]\n"
               "       tolv tune render FILE[+SECTION] OUT.wav\n"
               "check shows a tune note by note as the service would sound it; render writes it to a WAV\n"
               "file as the speaker sounds it.\n";
    return nullptr;
}

int main(int argc, char **argv)
{
    // Double-byte stepping in profile values and tune names follows the
    // user's code set, which only the environment's locale tells.
    setlocale(LC_CTYPE, "");
    TextInitCodePage();
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)
        return Usage(nullptr);
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "version") == 0) {
        printf("tolv %s\n", TOLV_VERSION);
        return ExitOk;
    }
    const char *command = argv[1];
    const char *usage = CommandUsage(command);
    for (int i = 2; usage && i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return ExitOk;
        }
    if (strcmp(command, "shell") == 0)
        return argc == 2 ? CommandShell() : Usage("shell takes no arguments");
    if (strcmp(command, "alarm") == 0)
        return CommandAlarm(argc - 2, argv + 2);
    if (strcmp(command, "demo") == 0)
        return argc == 2 ? CommandDemo() : Usage("demo takes no arguments");
    if (strcmp(command, "init") == 0)
        return argc == 2 ? (EnsureDefaultPrefix(1, 1) ? ExitOk : ExitFailure) : Usage("init takes no arguments");
    if (strcmp(command, "doctor") == 0)
        return DoctorCommand(argc - 2, argv + 2);
    if (strcmp(command, "entry") == 0 || strcmp(command, "setting") == 0 || strcmp(command, "error") == 0)
        return ProfileCommand(argc - 1, argv + 1);
    if (strcmp(command, "system") == 0)
        return SystemCommand(argc - 2, argv + 2);
    if (strcmp(command, "tune") == 0)
        return TuneCommand(argc - 2, argv + 2);
    char problem[300];
    snprintf(problem, sizeof problem, "unknown command '%.200s'", command);
    return Usage(problem);
}
