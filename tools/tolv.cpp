// SPDX-License-Identifier: MIT
// The tolv command's entry: its usage, raising alarms (`tolv alarm`) and the
// demo. It links only the host library, so that an alarm raised from a
// script costs no more than the program that raises it: TOLV itself is
// loaded by name by the window system when it calls the hook, and every
// other command (the shell, the profile and system edits, doctor, the tune
// tools), with the decoders, X and ALSA they use, lives in the tools module
// (commands.cpp), loaded by name only for those commands.
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/window/window.h"
#include "service/report.h"
#include "tools/commands.h"
#include "tools/tool.h"

#include <errno.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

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
    "                             startup (7), clear-error (998), reload-volume (999), reload:N (1000+N,\n"
    "                             N 0 to 12; only 3 to 6 have preloaded sounds to reload)\n"
    "  demo                       raise start-up, warning, note and error alarms, each after the last sound\n"
    "  init                       restore every missing default file (profile, sounds, system values)\n"
    "  doctor [--reload]          check the session, the running service (its outputs, modules, recorded\n"
    "                             error), the prefix, the profile and every sound; raises nothing\n"
    "  entry list                 list the configured alarm sounds\n"
    "  entry show CODE            show one alarm code's entry\n"
    "  entry set [--force] CODE FILE[#DESCRIPTION[#VOLUME]]\n"
    "                             configure a code's sound (checked first; stored as an absolute path)\n"
    "  entry remove CODE          remove a code's sound\n"
    "  setting show               show EnableSounds, Volume, ApplyVolumeToAll and Theme\n"
    "  setting set NAME VALUE     change a setting (the service re-reads it)\n"
    "  error show                 show the recorded audio device error\n"
    "  error clear                delete the recorded error (raises clear-error)\n"
    "  bell list                  show the codes X bell names are raised as ([TOLV_Bells])\n"
    "  bell set NAME CODE         raise bells named NAME as CODE; bell remove NAME: the built-in code\n"
    "  system show                show the window system's alarm values\n"
    "  system set KEY VALUE       change one (AlarmsEnabled, WarningFrequency, ...)\n"
    "  settings                   open the settings window (GTK 4): status, switch, volume, every alarm\n"
    "  tune check FILE[+SECTION]  show a tune as the service would play it\n"
    "  tune render FILE[+SECTION] OUT.wav\n"
    "                             write a tune as the speaker sounds it to a WAV file\n"
    "\n"
    "  --version                  the version; 'tolv COMMAND --help' or 'tolv help COMMAND' for one command\n"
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

// Who gave an answer, for one line of `tolv alarm`.
static const char *AnswerSource(uint32_t code, uint32_t answer, const HandoffReport *before,
                                const HandoffReport *after, int reached)
{
    if (!reached || after->Calls == before->Calls) {
        if (const char *layout = ServiceLayoutProblem()) {
            static char text[520];
            snprintf(text, sizeof text, "%s; %s", code <= 2 && answer ? "the window system's own tone" : "nothing sounded",
                     layout);
            return text;
        }
        if (code <= 2)
            return answer ? "no service: answered by the window system's own tone"
                          : "no service, and the window system's own tones are off (AlarmsEnabled 0)";
        return "no service: nothing sounded (the window system's own tone is only for codes 0 to 2)";
    }
    switch (after->LastOutcome) {
    case HandoffTimedOut:
        return "timed out: the service is busy; a later alarm may replace this one";
    case HandoffBusy:
        return "the service is busy sounding an earlier alarm: this one follows unless a later alarm replaces it";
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
        if (after.LastOutcome == HandoffBusy) {
            usleep(20000);   // answered at once: the pause is ours to make
            continue;
        }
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
    "clear-error (998), reload-volume (999), reload:N (1000+N, N 0 to 12; only 3 to 6 have\n"
    "preloaded sounds to reload, the others are answered and do nothing).\n"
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
        // Each code waits for the sound before it, the first one too: a code
        // raised while a sound still plays is answered by the time limit,
        // and the probe that waits for its sound would then replace it.
        if (each && !AwaitServiceIdle(60000)) {
            HandoffReport report;
            if (QueryHandoff(&report) && report.Calls)
                fprintf(stderr, "tolv: alarm: the service stayed busy for 60 s; going on\n");
        }
        int timedOut = 0;
        if (RaiseAndReport(codes[i], &timedOut) == 0)
            status = ExitFailure;
    }
    return status;
}

static const char DemoUsage[] =
    "usage: tolv demo\n"
    "Raises the start-up, warning, note and error alarms, each after the previous sound ended.\n";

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

// ---- tolv settings ------------------------------------------------------------------------

static const char SettingsUsage[] =
    "usage: tolv settings\n"
    "Opens the settings window: whether the service runs and what it plays through, the switch\n"
    "and the volumes, and every alarm with its sound, a play button and a change button. Edits\n"
    "are checked and written as 'tolv entry set' and 'tolv setting set' write them.\n";

// Starts the settings window's own program, which lies beside this one in a
// build tree and an installed tree alike, so that this program never maps GTK.
static int CommandSettings(int argc, char **argv)
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "tolv settings: cannot find this program's own file: %s\n", strerror(errno));
        return ExitFailure;
    }
    self[length] = 0;
    *strrchr(self, '/') = 0;
    char program[4200];
    snprintf(program, sizeof program, "%s/tolv-settings", self);
    if (access(program, X_OK) != 0) {
        fprintf(stderr, "tolv settings: the settings window is not installed (no %s; Debian: the tolv-settings "
                        "package)\n",
                program);
        return ExitFailure;
    }
    char *arguments[64];
    int count = 0;
    arguments[count++] = program;
    for (int i = 0; i < argc && count < 63; i++)
        arguments[count++] = argv[i];
    arguments[count] = nullptr;
    execv(program, arguments);
    fprintf(stderr, "tolv settings: cannot start %s: %s\n", program, strerror(errno));
    return ExitFailure;
}

// ---- main ----------------------------------------------------------------------------------

// Every other command, in the tools module: its exit status.
static int RunToolsCommand(int argc, char **argv)
{
    char failName[260] = "";
    uint32_t module = 0;
    void *entry = nullptr;
    uint32_t rc = ModuleLoad(failName, sizeof failName, TOOLS_MODULE, &module);
    if (rc == HostOk && ModuleQueryProc(module, TOOLS_ENTRY, &entry) != HostOk)
        rc = HostErrorProcNotFound;
    if (rc != HostOk) {
        fprintf(stderr, "tolv: %s: the tools module lib%s.so cannot be loaded (%s); is the install complete?\n",
                argv[1], failName[0] ? failName : TOOLS_MODULE, HostResultText(rc));
        return ExitFailure;
    }
    // Never freed: the shell's threads and the bridge live in it until exit.
    return reinterpret_cast<ToolsCommandProc>(entry)(argc, argv);
}

static int IsHelpRequest(int argc, char **argv)
{
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    // `tolv help COMMAND` is `tolv COMMAND --help`.
    char helpFlag[] = "--help";
    char *helpArgv[4] = {argv[0], argc >= 3 ? argv[2] : nullptr, helpFlag, nullptr};
    if (argc == 3 && strcmp(argv[1], "help") == 0) {
        argc = 3;
        argv = helpArgv;
    }
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)
        return Usage(nullptr);
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "version") == 0) {
        printf("tolv %s\n", TOLV_VERSION);
        return ExitOk;
    }
    const char *command = argv[1];
    if (strcmp(command, "alarm") == 0 && IsHelpRequest(argc, argv)) {
        fputs(AlarmUsage, stdout);
        return ExitOk;
    }
    if (strcmp(command, "demo") == 0 && IsHelpRequest(argc, argv)) {
        fputs(DemoUsage, stdout);
        return ExitOk;
    }
    if (strcmp(command, "settings") == 0 && IsHelpRequest(argc, argv)) {
        fputs(SettingsUsage, stdout);
        return ExitOk;
    }
    if (strcmp(command, "settings") == 0)
        return CommandSettings(argc - 2, argv + 2);
    if (strcmp(command, "alarm") == 0)
        return CommandAlarm(argc - 2, argv + 2);
    if (strcmp(command, "demo") == 0)
        return argc == 2 ? CommandDemo() : Usage("demo takes no arguments");
    if (IsToolsCommand(command))
        return RunToolsCommand(argc, argv);
    char problem[300];
    snprintf(problem, sizeof problem, "unknown command '%.200s'", command);
    return Usage(problem);
}
