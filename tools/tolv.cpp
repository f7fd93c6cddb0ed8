// The tolv command: the desktop shell stand-in that runs the service
// (`tolv shell`), raising alarms (`tolv alarm`), editing the profile and the
// system values, the tune tools and a demo. It links only the host library;
// TOLV itself is loaded by name through the host's module loader.
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/session.h"
#include "platform/speaker.h"
#include "platform/window.h"
#include "service/start.h"
#include "tools/default_files.h"
#include "tools/tool.h"
#include "tools/tune_tools.h"

#include <sndfile.h>
#include <errno.h>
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
    "  alarm CODE...              raise alarms one after another; prints each answer and its time\n"
    "                             CODE: a number 0-4294967295, or warning (0), note (1), error (2),\n"
    "                             startup (7), clear-error (998), reload-volume (999), reload:N (1000+N)\n"
    "  demo                       raise warning, note, error and start-up alarms with a pause between\n"
    "  init                       create the default prefix (profile, sounds, system values) if missing\n"
    "  entry list                 list the configured alarm sounds\n"
    "  entry show CODE            show one alarm code's entry\n"
    "  entry set CODE FILE[#DESCRIPTION[#VOLUME]]\n"
    "                             configure a code's sound (the service takes it up at once)\n"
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
    "Environment: TOLV_PREFIX, TOLV_RUNTIME_DIR, TOLV_SPEAKER (pcspkr, alsa[:PCM], log:FILE, null),\n"
    "TOLV_AUDIO (alsa[:PCM], wav:FILE, null), MMBASE (the directory of VORN.INI; default C:\\).\n";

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

// Raises one alarm and prints its answer; returns the answer.
static uint32_t RaiseAndReport(uint32_t code)
{
    double start = MonotonicMs();
    uint32_t answer = WindowAlarm(WindowDesktop, code);
    double took = MonotonicMs() - start;
    const char *meaning = CodeMeaning(code);
    printf("alarm %u%s%s%s: answer %u (%s) in %.1f ms\n", code, *meaning ? " (" : "", meaning, *meaning ? ")" : "",
           answer, answer ? "taken care of" : "not taken", took);
    fflush(stdout);
    return answer;
}

static int CommandAlarm(int argc, char **argv)
{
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
    int status = ExitOk;
    for (int i = 0; i < argc; i++)
        if (RaiseAndReport(codes[i]) == 0)
            status = ExitFailure;
    return status;
}

static int CommandDemo(void)
{
    static const uint32_t DemoCodes[] = {7, 0, 1, 2};
    printf("demo: raising start-up, warning, note and error alarms\n");
    for (uint32_t code : DemoCodes) {
        RaiseAndReport(code);
        sleep(2);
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
        fprintf(stderr, "tolv: cannot write %s: %s\n", path, sf_strerror(nullptr));
        return 0;
    }
    sf_count_t written = sf_writef_short(f, samples, Frames);
    return sf_close(f) == 0 && written == Frames;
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
            fprintf(stderr, "tolv: cannot create %s: %s\n", partial, strerror(errno));
            return 0;
        }
        *p = '/';
    }
    if (mkdir(partial, 0755) == 0 || errno == EEXIST)
        return 1;
    fprintf(stderr, "tolv: cannot create %s: %s\n", path, strerror(errno));
    return 0;
}

static int WriteWholeFile(const char *path, const unsigned char *bytes, uint32_t sizeBytes)
{
    FILE *f = fopen(path, "wbx");
    if (f == nullptr)
        return errno == EEXIST;
    size_t written = fwrite(bytes, 1, sizeBytes, f);
    int ok = fclose(f) == 0 && written == sizeBytes;
    if (!ok)
        fprintf(stderr, "tolv: cannot write %s\n", path);
    return ok;
}

// Creates the default profile, sounds and system values when the profile
// that the service will open does not exist yet. A profile of the user's
// own (MMBASE set, or a VORN.INI already there) is never touched.
int EnsureDefaultPrefix(int verbose)
{
    const char *base = nullptr;
    if (EnvironmentLookup("MMBASE", &base) == HostOk)
        return 1;
    char profilePath[512], prefix[512], path[1200];
    if (PathMap("C:\\VORN.INI", profilePath, sizeof profilePath) != HostOk ||
        SessionPrefixDir(prefix, sizeof prefix) != HostOk) {
        fprintf(stderr, "tolv: cannot find drive C: (set TOLV_PREFIX or TOLV_DRIVE_C)\n");
        return 0;
    }
    struct stat st;
    if (stat(profilePath, &st) == 0)
        return 1;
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
    for (const DefaultFile *f = DefaultFiles; f->Name; f++) {
        snprintf(path, sizeof path, "%s/SOUNDS/%s", driveRoot, f->Name);
        if (!WriteWholeFile(path, f->Bytes, f->SizeBytes))
            return 0;
    }
    snprintf(path, sizeof path, "%s/SOUNDS/CHIME.WAV", driveRoot);
    if (!WriteChime(path))
        return 0;

    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), "C:\\VORN.INI");
    int ok = profile != 0;
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "EnableSounds", "TRUE");
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "Volume", "70");
    ok = ok && ProfileWriteString(profile, "VORN2_AlarmSoundsData", "ApplyVolumeToAll", "TRUE");
    for (const DefaultEntry &e : DefaultEntries) {
        char key[12];
        snprintf(key, sizeof key, "%u", e.Code);
        ok = ok && ProfileWriteString(profile, "VORN2_AlarmSounds", key, e.Value);
    }
    if (profile)
        ProfileClose(profile);
    if (!ok) {
        fprintf(stderr, "tolv: cannot write the default profile %s\n", profilePath);
        return 0;
    }
    if (!EnsureSystemValuesFile())
        return 0;
    if (verbose)
        fprintf(stderr, "tolv: created the default profile %s and its sounds\n", profilePath);
    return 1;
}

// ---- tolv shell -------------------------------------------------------------------------

// Why the start entry started nothing, as the library tells it: the exit
// status and message of `tolv shell`.
static int ReportStartRefusal(uint32_t result, uint32_t processId)
{
    switch (result) {
    case ServiceAlreadyRunning:
        fprintf(stderr, "tolv shell: a service is already running in this session (process %u)\n", processId);
        return ExitRefused;
    case ServiceNotAttached:
        fprintf(stderr, "tolv shell: the service did not start: TOLV has no shared record in this session "
                        "(a library of another layout may still be loaded by a running program)\n");
        break;
    case ServiceNoSessionIdentity:
        fprintf(stderr, "tolv shell: the service did not start: the session's process table is unusable: %s\n",
                SessionLastError());
        break;
    case ServiceNoThread:
        fprintf(stderr, "tolv shell: the service did not start: its dispatcher thread could not be created\n");
        break;
    case ServiceNotShellProcess:
        fprintf(stderr, "tolv shell: the service did not start: VELDRANE_PROCESS is not YES\n");
        break;
    default:
        fprintf(stderr, "tolv shell: the service did not start (start result %u)\n", result);
        break;
    }
    return ExitFailure;
}

static int CommandShell(void)
{
    char failName[260] = "";
    setenv("VELDRANE_PROCESS", "YES", 1);
    EnsureDefaultPrefix(1);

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
        fprintf(stderr, "tolv shell: cannot load %s: %s\n", failName, HostResultText(rc));
        return ExitFailure;
    }
    void *entry = nullptr, *resultEntry = nullptr;
    if (ModuleQueryProc(module, "SYSDLLSOrd1", &entry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_RESULT_NAME, &resultEntry) != HostOk) {
        fprintf(stderr, "tolv shell: TOLV has no start entry\n");
        ModuleFree(module);
        return ExitFailure;
    }
    reinterpret_cast<uint32_t (*)(void)>(entry)();
    // The start call answers with the start-up alarm's result, so 0 alone
    // does not tell a refusal; the library keeps the cause.
    uint32_t owner = 0;
    uint32_t started = reinterpret_cast<ServiceStartResultProc>(resultEntry)(&owner);
    if (started != ServiceStarted) {
        int status = ReportStartRefusal(started, owner);
        ModuleFree(module);
        return status;
    }
    // One millisecond of silence tells whether a device back end can sound
    // at all; the recording back ends always can.
    const char *speaker = getenv("TOLV_SPEAKER");
    int recording = speaker && (strncmp(speaker, "log:", 4) == 0 || strcmp(speaker, "null") == 0);
    if (!recording && SpeakerBeep(SpeakerSilenceHz, 1) != HostOk) {
        fprintf(stderr,
                "tolv shell: the speaker (TOLV_SPEAKER=%s) cannot sound on this machine; tunes and tones will be "
                "silent. Set TOLV_SPEAKER=log:FILE to record them, or alsa:PCM for another device.\n",
                speaker ? speaker : "default: pcspkr, else alsa");
    }
    char runtime[512] = "";
    SessionRuntimeDir(runtime, sizeof runtime);
    printf("ready: alarm sound service running (session %s); raise alarms with 'tolv alarm CODE' from another "
           "terminal, stop with Ctrl-C\n",
           runtime);
    fflush(stdout);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    printf("stopping (signal %d)\n", signal);
    fflush(stdout);
    // The last detach stops the service threads; the library waits for them
    // (bounded) before it lets go of its semaphores.
    ModuleFree(module);
    return ExitOk;
}

// ---- main ----------------------------------------------------------------------------------

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)
        return Usage(nullptr);
    const char *command = argv[1];
    if (strcmp(command, "shell") == 0)
        return argc == 2 ? CommandShell() : Usage("shell takes no arguments");
    if (strcmp(command, "alarm") == 0)
        return CommandAlarm(argc - 2, argv + 2);
    if (strcmp(command, "demo") == 0)
        return CommandDemo();
    if (strcmp(command, "init") == 0)
        return EnsureDefaultPrefix(1) ? ExitOk : ExitFailure;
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
