// SPDX-License-Identifier: MIT
// Service start and the dispatcher thread: SYSDLLSOrd1 starts the three
// service threads in the shell's process; the dispatcher installs the hook,
// reads the configuration and then serves requests one at a time.
#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/cache.h"
#include "output/fallback.h"
#include "output/notify.h"
#include "output/playback.h"
#include "output/tune.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/pause.h"
#include "platform/profile/profile.h"
#include "platform/kernel/session.h"
#include "platform/speaker/speaker.h"
#include "platform/window/window.h"
#include "service/service.h"
#include "service/start.h"
#include "record/handoff.h"
#include "record/state.h"

#include <cstring>
#include <time.h>

// How long the service process's detach waits for its three threads, all
// together: the shell must be gone within a second of its stop signal.
enum : int32_t { ServiceStopWaitMs = 800 };
// How long the dispatcher looks for the next request before it sleeps:
// longer than a crowded hook's turn, short beside any sound.
enum : int64_t { DispatcherLookNs = 30000 };

static int64_t MonotonicNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static int64_t MonotonicMs(void) { return MonotonicNs() / 1000000; }

// Private to the dispatcher thread.
static uint32_t PreviousAlarmCode;
// The service threads this process started (0 = none, or ended), for the stop wait.
static SharedWord StartedThreadIds[3];
// This process's claim while it runs the service, and the last start's outcome.
static std::atomic<uint64_t> OwnClaim;
static SharedWord LastStartResult = ServiceNotCalled;
static SharedWord RefusingProcessId;
// What kept a started service from serving; written before the post of
// ReadyEvent (by the dispatcher) or on the starting thread, read after.
static SharedWord HookInstalled;
static char StartProblem[400];

// Records why the service cannot serve: `what`, then the host's reason.
static void NoteStartProblem(const char *what)
{
    const char *reason = SessionLastError();
    uint32_t length = TextCopy(StartProblem, sizeof StartProblem, what);
    if (reason != nullptr && reason[0] != 0) {
        length += TextCopy(StartProblem + length, sizeof StartProblem - length, ": ");
        TextCopy(StartProblem + length, sizeof StartProblem - length, reason);
    }
}

static void ResolveEntry(uint32_t module, const char *name, void **entry)
{
    void *proc = nullptr;
    if (ModuleQueryProc(module, name, &proc) == HostOk)
        *entry = proc;
}

static void LoadMultimediaLibraries(char *buffer)
{
    uint32_t module = 0;
    TextCopy(buffer, TextBufferBytes, "MDM");
    if (ModuleLoad(buffer, TextBufferBytes, "MDM", &module) == HostOk) {
        Local.MdmModule = module;
        ResolveEntry(module, "mciSendCommand", reinterpret_cast<void **>(&Local.SendCommand));
        ResolveEntry(module, "MdmSetEventProperties", reinterpret_cast<void **>(&Local.SetEventProperties));
        ResolveEntry(module, "MdmPreloadElement", reinterpret_cast<void **>(&Local.PreloadElement));
        ResolveEntry(module, "MdmForgetElement", reinterpret_cast<void **>(&Local.ForgetElement));
    }
    module = 0;
    TextCopy(buffer, TextBufferBytes, "MMIO");
    if (ModuleLoad(buffer, TextBufferBytes, "MMIO", &module) == HostOk) {
        Local.MmioModule = module;
        ResolveEntry(module, "mmioOpen", reinterpret_cast<void **>(&Local.MmioOpen));
        ResolveEntry(module, "mmioClose", reinterpret_cast<void **>(&Local.MmioClose));
    }
}

static void WakeDispatcher(void) { EventPost(Shared->RequestEvent); }

static void StartDispatcher(void)
{
    char buffer[TextBufferBytes];
    ThreadSetPriority(PriorityClassTimeCritical, 0);
    ProcessRaiseFileLimit(60, nullptr);
    // Nothing reaches a service without its hook; the start says so.
    HookInstalled =
        WindowHookInstall(WindowQueryAnchor(WindowDesktop), 0, HookKindAlarm, AlarmHook, Local.ModuleHandle);
    if (!HookInstalled)
        NoteStartProblem("the alarm hook could not be installed");
    if (Local.ProfileHandle == 0) {
        uint32_t profile = OpenSoundProfile(buffer);
        Local.ProfileHandle = profile != 0 ? profile : 0xFFFFFFFFu;
    }
    LoadMultimediaLibraries(buffer);
    ProfileSnapshotHold(Local.ProfileHandle);
    RefreshSoundCache(1);
    Local.ApplyVolumeToAll = ReadVolumeSettings(&Local.MasterVolume);
    CheckCachedThemeSounds(0);   // learns the theme the slots were loaded against
    ProfileSnapshotDrop();
    // A new desktop theme wakes the dispatcher to reload its theme sounds.
    DesktopSettingsSetWake(WakeDispatcher);
    EventPost(Shared->ReadyEvent);
}

static void Answer(uint32_t handled)
{
    if (handled)
        Shared->RequestHandled = 1;
    PostAnswer();
}

static void ServeAlarm(uint32_t code)
{
    // A preloaded wave's player wakes while the rest is done.
    if ((code != 6 || PreviousAlarmCode != 9) && WakePlayerAhead(code))
        PausePoint("player-ahead");
    // Whose alarm it is, and so whose tones follow, is settled before the
    // answer: nothing then stands between the answer and the first tone.
    TakeAlarmSource();
    TellSpeakerSource(code);
    if (code == 6 && PreviousAlarmCode == 9)
        Answer(1);
    else if (PlayTune(code) == 1)
        Answer(1);
    else if (PlayAlarmWave(code) == 1)
        Answer(1);
    else {
        // The answer goes out before the fallback tone sounds; a service
        // told to stop sounds no more.
        uint32_t tone = !ServiceStopRequested() && code <= 2;
        if (tone)
            DispatcherMarkBusy(FallbackToneDurationMs(code));
        Answer(code <= 2);
        if (tone)
            PlayFallbackTone(code);
    }
    EndPlayerWakeAhead();
    PreviousAlarmCode = code;
}

static void ServeRequest(uint32_t code)
{
    Shared->RequestHandled = 0;
    if (code == ClearErrorRequest) {
        DeletePlayError();
        RefreshSoundCache(0);
        Answer(1);
    } else if (code == ReloadVolumeRequest) {
        Local.ApplyVolumeToAll = ReadVolumeSettings(&Local.MasterVolume);
        Answer(1);
    } else if (code >= ReloadEntryRequest && code <= ReloadEntryRequestLast) {
        LoadCachedSound(code - ReloadEntryRequest);
        Answer(1);
    } else
        ServeAlarm(code);
}

void DispatcherThread(void)
{
    PreviousAlarmCode = 0;
    StartDispatcher();
    // Callers crowding the hook hand over one after another, each a few
    // microseconds after the answer before it: while requests come that
    // close together, the next one is looked for before the wait sleeps, so
    // that no turn pays this thread's wake-up. A request on its own (any
    // sound) is followed by no look.
    int64_t servedNs = 0;
    uint32_t crowded = 0;
    while (Shared->DispatcherRunning != 0 && !ServiceStopRequested()) {
        DispatcherMarkIdle();
        if (crowded)
            LookForRequest(DispatcherLookNs);
        // Woken at least as often as the theme folders are to be checked;
        // only a post counts as a wake for the pause point.
        uint32_t waited = EventWait(Shared->RequestEvent, ThemeCheckIntervalMs);
        EventReset(Shared->RequestEvent);
        if (waited != HostErrorTimeout)
            PausePoint("dispatcher-woken");
        if (Shared->DispatcherRunning == 0 || ServiceStopRequested())
            break;
        // One copy: a newer code written by a hook meanwhile waits its turn.
        uint32_t code, raiser = 0;
        if (TakeRequest(&code, &raiser)) {
            crowded = MonotonicNs() - servedNs < DispatcherLookNs;
            // One state of the profile for the whole request: one stat.
            ProfileSnapshotHold(Local.ProfileHandle);
            ServeRequest(code);
            RetryPendingProfileWrite();
            // After the request's answer and sound, never before.
            CheckCachedThemeSounds(code < ClearErrorRequest || code > ReloadEntryRequestLast);
            ProfileSnapshotDrop();
            servedNs = MonotonicNs();
        } else {
            crowded = 0;
            ProfileSnapshotHold(Local.ProfileHandle);
            CheckCachedThemeSounds(0);
            ProfileSnapshotDrop();
        }
    }
    DesktopSettingsSetWake(nullptr);
    // A first device error still held in memory gets its last chance.
    RetryPendingProfileWrite();
    // A wave in play is stopped and the device closed before the cache lets
    // go of its waves; the player may already have ended.
    StopWaveDevice();
    FlushSoundCache();
    WindowHookRelease(WindowQueryAnchor(WindowDesktop), 0, HookKindAlarm, AlarmHook, Local.ModuleHandle);
    PostStopAnswer();
    ThreadEnd(0);
}

// ---- The claim on the session -----------------------------------------------------------

static uint64_t ClaimWord(uint32_t slot, uint32_t generation, uint32_t pid)
{
    return uint64_t(generation) << 32 | uint64_t(pid) << 8 | slot;
}
static uint32_t ClaimProcessId(uint64_t claim) { return uint32_t(claim >> 8) & 0xFFFFFF; }

// Truth value: the claimant of `claim` still runs a service. Our own claim
// counts while our threads may run; another's while its process lives (its
// threads end only at its detach, which gives the claim up).
static uint32_t ClaimIsLive(uint64_t claim)
{
    if (claim == OwnClaim.load())
        return ServiceRunsHere();
    return SessionProcessAlive(uint32_t(claim & 0xFF), uint32_t(claim >> 32));
}

// A new service starts from the record's start values wherever an earlier
// one left them: a killed service leaves its device id, its current wave
// (handles and an address of its own process), its window and its thread
// ids behind, a stopped one its run flags at 0. FirstPlayError stays, as it
// is never reset. A request raised while no service ran is dropped rather
// than served late; one raised from here on is served when the loop begins.
static void ResetServiceState(void)
{
    Shared->DispatcherThreadId = 0;
    Shared->PlayerThreadId = 0;
    Shared->NotifyWindowThreadId = 0;
    Shared->NotifyWindow = 0;
    Shared->DispatcherRunning = 1;
    Shared->PlayerRunning = 1;
    Shared->RequestHandled = 0;
    Shared->CurrentWaveHandle = 0;
    Shared->CurrentWaveMemory = 0;
    Shared->DeviceId = 0;
    Shared->CurrentWaveOwned = 0;
    EventReset(Shared->RequestEvent);
    EventReset(Shared->PlayerEvent);
    HandoffStartAfresh();
}

// Takes the session's claim for this process: from nobody, from a claimant
// that has gone, or not at all while a live service holds it. In one step
// (compare and exchange), so that of two starts at once only one wins.
// Returns a ServiceStart result.
static uint32_t TakeClaim(uint32_t pid)
{
    uint32_t slot = 0, generation = 0;
    if (SessionProcessSlot(&slot, &generation) != HostOk || slot > 0xFF || pid == 0 || pid > 0xFFFFFF)
        return ServiceNoSessionIdentity;
    uint64_t mine = ClaimWord(slot, generation, pid);
    uint64_t claim = SharedData->ServiceClaim.load();
    for (;;) {
        if (claim != 0 && ClaimIsLive(claim)) {
            RefusingProcessId = ClaimProcessId(claim);
            return ServiceAlreadyRunning;
        }
        // A failed exchange loads the claim that beat us; it is judged afresh.
        PausePoint("start-claim");
        if (SharedData->ServiceClaim.compare_exchange_strong(claim, mine))
            break;
    }
    OwnClaim = mine;
    return ServiceStarted;
}

void ServiceGiveUpClaim(void)
{
    uint64_t mine = OwnClaim.exchange(0);
    if (mine != 0 && SharedData != nullptr)
        SharedData->ServiceClaim.compare_exchange_strong(mine, 0);
}

// ---- Start and stop ---------------------------------------------------------------------

TOLV_API uint32_t ServiceStartProblem(char *out, uint32_t outSizeBytes)
{
    if (out == nullptr || outSizeBytes == 0)
        return 0;
    TextCopy(out, outSizeBytes, LastStartResult == ServiceCannotServe ? StartProblem : "");
    return uint32_t(strlen(out));
}

TOLV_API uint32_t ServiceStartResult(uint32_t *processId)
{
    uint32_t result = LastStartResult;
    if (processId)
        *processId = result == ServiceAlreadyRunning ? uint32_t(RefusingProcessId) : 0;
    return result;
}

static uint32_t Refuse(uint32_t result)
{
    LastStartResult = result;
    return 0;
}

TOLV_API uint32_t SYSDLLSOrd1(void)
{
    RefusingProcessId = 0;
    const char *marker = nullptr;
    if (EnvironmentLookup("VELDRANE_PROCESS", &marker) != HostOk || marker == nullptr)
        return Refuse(ServiceNotShellProcess);
    if (!TextEqualNoCase(marker, "YES"))
        return Refuse(ServiceNotShellProcess);
    if (Local.ModuleHandle == 0)
        return Refuse(ServiceNotAttached);
    StartProblem[0] = 0;
    // The attach on this thread made or opened them; a zero handle is one
    // the session's object table could not hold.
    if (Shared->RequestEvent == 0 || Shared->PlayerEvent == 0 || Shared->AnswerEvent == 0 ||
        Shared->ReadyEvent == 0 || Shared->PlaybackMutex == 0 || Shared->DeviceMutex == 0 ||
        Shared->HookMutex == 0) {
        NoteStartProblem("the service's semaphores could not be made");
        return Refuse(ServiceCannotServe);
    }
    uint32_t pid = 0;
    ProcessId(&pid);
    uint32_t claimed = TakeClaim(pid);
    if (claimed != ServiceStarted)
        return Refuse(claimed);
    Shared->ServiceProcessId = pid;
    ResetServiceState();
    ServiceStopFlagSet(0);
    SpeakerResume();
    EventReset(Shared->ReadyEvent);

    uint32_t id = 0;
    if (ThreadCreate(&id, DispatcherThread, ServiceStackBytes) != HostOk) {
        // Nothing would ever post ReadyEvent: give the claim back and refuse.
        ServiceGiveUpClaim();
        return Refuse(ServiceNoThread);
    }
    LastStartResult = ServiceStarted;
    Shared->DispatcherThreadId = id;
    StartedThreadIds[0] = id;
    id = 0;
    if (ThreadCreate(&id, PlayerThread, ServiceStackBytes) == HostOk)
        StartedThreadIds[1] = id;
    Shared->PlayerThreadId = id;
    id = 0;
    if (ThreadCreate(&id, NotifyWindowThread, ServiceStackBytes) == HostOk)
        StartedThreadIds[2] = id;
    Shared->NotifyWindowThreadId = id;

    EventWait(Shared->ReadyEvent, -1);
    // The threads run but no alarm would reach them; the shell's free of
    // the library stops them.
    if (!HookInstalled)
        return Refuse(ServiceCannotServe);
    return WindowAlarm(WindowDesktop, StartupAlarm);
}

uint32_t ServiceRunsHere(void)
{
    for (SharedWord &id : StartedThreadIds)
        if (id != 0)
            return 1;
    return 0;
}

void ServiceRequestStop(void)
{
    ServiceStopFlagSet(1);
    // A single tone may outlast the stop's bound (a whole note at tempo 0,
    // a fallback tone of seconds): it is cut, and the dispatcher sounds
    // nothing more on its way to its stop steps.
    if (ServiceRunsHere())
        SpeakerInterrupt();
}

// Only plain stores: a fork handler runs in a child that may have been
// forked while another thread held any lock.
void ServiceForgetInChild(void)
{
    for (SharedWord &id : StartedThreadIds)
        id.store(0);
    OwnClaim.store(0);
    ServiceStopFlagSet(0);
}

uint32_t ServiceAwaitThreadsEnd(void)
{
    int64_t deadline = MonotonicMs() + ServiceStopWaitMs;
    uint32_t allEnded = 1;
    for (SharedWord &id : StartedThreadIds) {
        uint32_t thread = id.load();
        if (thread == 0)
            continue;
        int64_t leftMs = deadline - MonotonicMs();
        uint32_t rc = ThreadWaitEnd(thread, int32_t(leftMs > 0 ? leftMs : 0));
        // A thread still running keeps its id: this process then still
        // counts as running a service.
        if (rc == HostOk || rc == HostErrorInvalidHandle)
            id = 0;
        else
            allEnded = 0;
    }
    return allEnded;
}
