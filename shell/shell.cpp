// SPDX-License-Identifier: MIT
// `tolv shell`, the desktop shell stand-in: it loads TOLV through the host
// loader, starts the service, bridges the X server's bells, and stops it all
// on SIGINT, SIGTERM or SIGHUP within the stop's bound.
#include "shell/shell.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "platform/speaker/speaker.h"
#include "service/start.h"
#include "shell/bell_bridge.h"
#include "shell/service_manager.h"
#include "platform/mdm/mdm.h"
#include "platform/speaker/output.h"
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
        fprintf(stderr, "%stolv shell: the open-file limit is %llu (ulimit -n); raise it and start again\n", ErrorLinePrefix(LineError),
                (unsigned long long)files.rlim_cur);
}

// Why the start entry started nothing, as the library tells it: the exit
// status and message of `tolv shell`.
static int ReportStartRefusal(uint32_t result, uint32_t processId, const char *problem)
{
    switch (result) {
    case ServiceCannotServe:
        fprintf(stderr, "%stolv shell: the service cannot serve: %s\n", ErrorLinePrefix(LineError), problem[0] ? problem : "(no cause given)");
        TellFileLimit(problem);
        break;
    case ServiceAlreadyRunning:
        fprintf(stderr,
                "%stolv shell: a service is already running in this session (process %u); to replace it, "
                "'systemctl --user restart tolv' (or stop process %u, then start this shell again)\n",
                ErrorLinePrefix(LineWarning), processId, processId);
        return ExitRefused;
    case ServiceNotAttached:
        fprintf(stderr, "%stolv shell: the service did not start: TOLV has no shared record in this session "
                        "(a library of another layout may still be loaded by a running program)\n", ErrorLinePrefix(LineError));
        break;
    case ServiceNoSessionIdentity:
        fprintf(stderr, "%stolv shell: the service did not start: the session's process table is unusable: %s\n", ErrorLinePrefix(LineError),
                SessionLastError());
        TellFileLimit(SessionLastError());
        break;
    case ServiceNoThread:
        fprintf(stderr, "%stolv shell: the service did not start: its dispatcher thread could not be created\n", ErrorLinePrefix(LineInfo));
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

// The audio output the media control library will use: its own choice
// (TOLV_AUDIO, else pulse when a sound server answers, else alsa). It is
// not opened here: an open is the first play's to make, and the device
// error it meets is recorded then. MdmOk, MdmErrorOutputSetting, or
// AudioCheckNoLibrary; `name` receives the output.
static uint32_t CheckAudioOutput(uint32_t mdm, char *name, uint32_t nameSizeBytes)
{
    void *proc = nullptr;
    if (mdm == 0 || ModuleQueryProc(mdm, "MdmCheckOutput", &proc) != HostOk) {
        snprintf(name, nameSizeBytes, "none");
        return AudioCheckNoLibrary;
    }
    return reinterpret_cast<MdmCheckOutputProc>(proc)(0, name, nameSizeBytes);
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

// 1 when this process has loaded or freed one of the modules the record
// names since `*loadedMask` was taken; updates the mask.
static int ModulesChanged(uint32_t *loadedMask)
{
    static const char *const Names[] = {"TOLV", "MDM", "MMIO", SPEAKER_ALSA_MODULE, SPEAKER_PULSE_MODULE};
    uint32_t mask = 0, module = 0;
    for (uint32_t i = 0; i < sizeof Names / sizeof Names[0]; i++)
        if (ModuleQueryHandle(Names[i], &module) == HostOk)
            mask |= 1u << i;
    int changed = mask != *loadedMask;
    *loadedMask = mask;
    return changed;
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
        printf("%sdesktop settings: the X display does not answer; TOLV's own settings apply until it does\n",
               OutputLinePrefix(LineInfo));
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
    JournalLinesInit();
    EnsureDefaultPrefix(1, 0);

    // Signals are blocked before any service thread exists, so every thread
    // inherits the mask and only sigtimedwait below takes them.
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
        char searched[1200] = "", path[600];
        ModuleFindFile(failName, path, sizeof path, searched, sizeof searched);
        fprintf(stderr, "%stolv shell: cannot load %s: %s%s%s\n", ErrorLinePrefix(LineError), failName, reason,
                rc == HostErrorModuleNotFound ? "; looked in " : "", rc == HostErrorModuleNotFound ? searched : "");
        TellFileLimit(reason);
        return ExitFailure;
    }
    void *entry = nullptr, *resultEntry = nullptr, *problemEntry = nullptr;
    if (ModuleQueryProc(module, "SYSDLLSOrd1", &entry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_RESULT_NAME, &resultEntry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_PROBLEM_NAME, &problemEntry) != HostOk) {
        fprintf(stderr, "%stolv shell: TOLV has no start entry\n", ErrorLinePrefix(LineError));
        ModuleFree(module);
        return ExitFailure;
    }
    // The speaker is checked by opening it before the service starts, so
    // that no tone of the start-up tune holds the check (and `ready`) up.
    // The media control library asked is the one the service then uses:
    // the loader hands TOLV this process's copy.
    char speakerName[300] = "", audioName[300] = "";
    uint32_t speakerCheck = SpeakerCheck(speakerName, sizeof speakerName);
    uint32_t mdm = 0;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != HostOk)
        mdm = 0;
    uint32_t audioCheck = CheckAudioOutput(mdm, audioName, sizeof audioName);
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
                "%stolv shell: no audio output (%s): %s; waves will not play and codes 0 to 2 sound their "
                "fallback tones. Set TOLV_AUDIO to an output (pulse[:SINK], alsa[:PCM], wav:FILE, null).\n",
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

    // Woken each second to say output writes lost meanwhile, and to
    // publish a module loaded later (a speaker's stream output at its
    // first tone) once it has come.
    int signal = -1;
    const struct timespec sayEvery = {1, 0};
    while (signal < 0) {
        signal = sigtimedwait(&stopSignals, nullptr, &sayEvery);
        ShellSayLostWrites();
        if (signal < 0 && ModulesChanged(&loadedMask))
            PublishService(speakerName, speakerCheck, audioName, audioCheck);
    }
    ServiceManagerNotify("STOPPING=1");
    ServiceRecordWithdraw();
    printf("%sstopping (signal %d)\n", OutputLinePrefix(LineInfo), signal);
    fflush(stdout);
    // The bridge raises alarms through TOLV's hook; it ends first.
    BellBridgeStop();
    StopDesktopWatchBounded();
    // The service process's detach stops the service threads; the library
    // waits for them, within a second in all, before it lets go.
    ModuleFree(module);
    if (mdm)
        ModuleFree(mdm);
    return ExitOk;
}
