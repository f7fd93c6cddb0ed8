// SPDX-License-Identifier: MIT
// `tolv shell`, the desktop shell stand-in: it loads TOLV through the host
// loader, starts the service, bridges the X server's bells, and stops it all
// on SIGINT, SIGTERM or SIGHUP within the stop's bound.
#include "shell/shell.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "platform/desktop/soundserver.h"
#include "platform/speaker/speaker.h"
#include "service/start.h"
#include "shell/bell_bridge.h"
#include "shell/desktop_watch.h"
#include "shell/settings_check.h"
#include "tools/tool.h"

#include <cerrno>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- tolv shell -------------------------------------------------------------------------

// After a message that names `reason`: when that is a lack of descriptors,
// the limit that caused it.
static void TellFileLimit(const char *reason)
{
    struct rlimit files;
    if (strstr(reason, "Too many open files") != nullptr && getrlimit(RLIMIT_NOFILE, &files) == 0)
        fprintf(stderr, "tolv shell: the open-file limit is %llu (ulimit -n); raise it and start again\n",
                (unsigned long long)files.rlim_cur);
}

// Why the start entry started nothing, as the library tells it: the exit
// status and message of `tolv shell`.
static int ReportStartRefusal(uint32_t result, uint32_t processId, const char *problem)
{
    switch (result) {
    case ServiceCannotServe:
        fprintf(stderr, "tolv shell: the service cannot serve: %s\n", problem[0] ? problem : "(no cause given)");
        TellFileLimit(problem);
        break;
    case ServiceAlreadyRunning:
        fprintf(stderr,
                "tolv shell: a service is already running in this session (process %u); to replace it, "
                "'systemctl --user restart tolv' (or stop process %u, then start this shell again)\n",
                processId, processId);
        return ExitRefused;
    case ServiceNotAttached:
        fprintf(stderr, "tolv shell: the service did not start: TOLV has no shared record in this session "
                        "(a library of another layout may still be loaded by a running program)\n");
        break;
    case ServiceNoSessionIdentity:
        fprintf(stderr, "tolv shell: the service did not start: the session's process table is unusable: %s\n",
                SessionLastError());
        TellFileLimit(SessionLastError());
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

// The waveform output the media control library picks by the same rule:
// TOLV_AUDIO, else pulse when a sound server answers, else alsa.
static const char *AudioOutputName(void)
{
    const char *audio = getenv("TOLV_AUDIO");
    if (audio && audio[0])
        return audio;
    return SoundServerAnswers() ? "pulse" : "alsa";
}

// The desktop watch asks the X server when it starts. A server that took
// the connection and does not answer (a stopped one) must hold neither the
// start nor the stop, so the watch starts on a thread of its own and the
// shell waits for it a bounded while; one that starts later only watches.
enum : uint32_t { DesktopWatchStartWaitMs = 3000 };
static struct {
    pthread_mutex_t Lock;
    pthread_cond_t Done;
    int Started;   // the watch's start returned (guarded by Lock)
} DesktopStart = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

static void *RunDesktopWatchStart(void *)
{
    DesktopWatchStart();
    pthread_mutex_lock(&DesktopStart.Lock);
    DesktopStart.Started = 1;
    pthread_cond_broadcast(&DesktopStart.Done);
    pthread_mutex_unlock(&DesktopStart.Lock);
    return nullptr;
}

static void StartDesktopWatchBounded(void)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunDesktopWatchStart, nullptr) != 0) {
        RunDesktopWatchStart(nullptr);
        return;
    }
    pthread_detach(thread);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += DesktopWatchStartWaitMs / 1000;
    pthread_mutex_lock(&DesktopStart.Lock);
    while (!DesktopStart.Started)
        if (pthread_cond_timedwait(&DesktopStart.Done, &DesktopStart.Lock, &until) == ETIMEDOUT)
            break;
    int started = DesktopStart.Started;
    pthread_mutex_unlock(&DesktopStart.Lock);
    if (!started) {
        printf("desktop settings: the X display does not answer; TOLV's own settings apply until it does\n");
        fflush(stdout);
    }
}

// Stops the watch if its start has returned; one still waiting for its
// server ends with the process.
static void StopDesktopWatchBounded(void)
{
    pthread_mutex_lock(&DesktopStart.Lock);
    int started = DesktopStart.Started;
    pthread_mutex_unlock(&DesktopStart.Lock);
    if (started)
        DesktopWatchStop();
}

int ShellCommand(void)
{
    char failName[260] = "";
    int settings = ShellSettingsCheck();
    if (settings != ExitOk)
        return settings;
    setenv("VELDRANE_PROCESS", "YES", 1);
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
    if (rc == HostErrorLayoutMismatch && ServiceLayoutProblem()) {
        fprintf(stderr, "tolv shell: a service of another version runs in this session: %s\n",
                ServiceLayoutProblem());
        return ExitRefused;
    }
    if (rc != HostOk) {
        const char *reason = rc == HostErrorSession && SessionLastError()[0] ? SessionLastError() : HostResultText(rc);
        fprintf(stderr, "tolv shell: cannot load %s: %s\n", failName, reason);
        TellFileLimit(reason);
        return ExitFailure;
    }
    void *entry = nullptr, *resultEntry = nullptr, *problemEntry = nullptr;
    if (ModuleQueryProc(module, "SYSDLLSOrd1", &entry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_RESULT_NAME, &resultEntry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_PROBLEM_NAME, &problemEntry) != HostOk) {
        fprintf(stderr, "tolv shell: TOLV has no start entry\n");
        ModuleFree(module);
        return ExitFailure;
    }
    // Checked before the service starts, so that no tone of the start-up
    // tune can hold the check (and `ready`) up.
    char speakerName[300] = "";
    uint32_t speakerCheck = SpeakerCheck(speakerName, sizeof speakerName);
    // The desktop's switch and theme are known before the start-up alarm.
    StartDesktopWatchBounded();
    reinterpret_cast<uint32_t (*)(void)>(entry)();
    // The start call answers with the start-up alarm's result, so 0 alone
    // does not tell a refusal; the library keeps the cause.
    uint32_t owner = 0;
    uint32_t started = reinterpret_cast<ServiceStartResultProc>(resultEntry)(&owner);
    if (started != ServiceStarted) {
        char problem[400] = "";
        reinterpret_cast<ServiceStartProblemProc>(problemEntry)(problem, sizeof problem);
        int status = ReportStartRefusal(started, owner, problem);
        StopDesktopWatchBounded();
        ModuleFree(module);
        return status;
    }
    printf("outputs: speaker %s, audio %s\n", speakerName, AudioOutputName());
    if (speakerCheck != HostOk)
        fprintf(stderr,
                "tolv shell: the speaker (%s) cannot sound on this machine; tunes and tones will be silent. Set "
                "TOLV_SPEAKER=log:FILE to record them, or alsa:PCM or pulse:SINK for another device.\n",
                speakerName);
    BellBridgeStart();
    char runtime[512] = "";
    SessionRuntimeDir(runtime, sizeof runtime);
    printf("ready: alarm sound service running (session %s); raise alarms with 'tolv alarm CODE' from another "
           "terminal, stop with Ctrl-C\n",
           runtime);
    fflush(stdout);

    // Woken each second to say output writes lost meanwhile.
    int signal = -1;
    const struct timespec sayEvery = {1, 0};
    while (signal < 0) {
        signal = sigtimedwait(&stopSignals, nullptr, &sayEvery);
        ShellSayLostWrites();
    }
    printf("stopping (signal %d)\n", signal);
    fflush(stdout);
    // The bridge raises alarms through TOLV's hook; it ends first.
    BellBridgeStop();
    StopDesktopWatchBounded();
    // The service process's detach stops the service threads; the library
    // waits for them, within a second in all, before it lets go.
    ModuleFree(module);
    return ExitOk;
}
