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

#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The waveform output the media control library picks by the same rule:
// TOLV_AUDIO, else pulse when a sound server answers, else alsa.
static const char *AudioOutputName(void)
{
    const char *audio = getenv("TOLV_AUDIO");
    if (audio && audio[0])
        return audio;
    return SoundServerAnswers() ? "pulse" : "alsa";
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
    if (rc != HostOk) {
        fprintf(stderr, "tolv shell: cannot load %s: %s\n", failName,
                rc == HostErrorSession && SessionLastError()[0] ? SessionLastError() : HostResultText(rc));
        return ExitFailure;
    }
    void *entry = nullptr, *resultEntry = nullptr;
    if (ModuleQueryProc(module, "SYSDLLSOrd1", &entry) != HostOk ||
        ModuleQueryProc(module, SERVICE_START_RESULT_NAME, &resultEntry) != HostOk) {
        fprintf(stderr, "tolv shell: TOLV has no start entry\n");
        ModuleFree(module);
        return ExitFailure;
    }
    // Checked before the service starts, so that no tone of the start-up
    // tune can hold the check (and `ready`) up.
    char speakerName[300] = "";
    uint32_t speakerCheck = SpeakerCheck(speakerName, sizeof speakerName);
    // The desktop's switch and theme are known before the start-up alarm.
    DesktopWatchStart();
    reinterpret_cast<uint32_t (*)(void)>(entry)();
    // The start call answers with the start-up alarm's result, so 0 alone
    // does not tell a refusal; the library keeps the cause.
    uint32_t owner = 0;
    uint32_t started = reinterpret_cast<ServiceStartResultProc>(resultEntry)(&owner);
    if (started != ServiceStarted) {
        int status = ReportStartRefusal(started, owner);
        DesktopWatchStop();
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
    DesktopWatchStop();
    // The service process's detach stops the service threads; the library
    // waits for them, within a second in all, before it lets go.
    ModuleFree(module);
    return ExitOk;
}
