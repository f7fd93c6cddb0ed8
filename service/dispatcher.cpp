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
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "service/service.h"
#include "service/state.h"

#include <cstring>

// How long the service process's last detach waits for its threads.
enum : int32_t { ServiceStopWaitMs = 3000 };

// Private to the dispatcher thread.
static uint32_t PreviousAlarmCode;
static uint32_t ServingRequestNumber;
// The service threads this process started (0 = none), for the stop wait.
static SharedWord StartedThreadIds[3];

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
    }
    module = 0;
    TextCopy(buffer, TextBufferBytes, "MMIO");
    if (ModuleLoad(buffer, TextBufferBytes, "MMIO", &module) == HostOk) {
        Local.MmioModule = module;
        ResolveEntry(module, "mmioOpen", reinterpret_cast<void **>(&Local.MmioOpen));
        ResolveEntry(module, "mmioClose", reinterpret_cast<void **>(&Local.MmioClose));
    }
}

static void StartDispatcher(void)
{
    char buffer[TextBufferBytes];
    ThreadSetPriority(PriorityClassTimeCritical, 0);
    ProcessRaiseFileLimit(60, nullptr);
    WindowHookInstall(WindowQueryAnchor(WindowDesktop), 0, HookKindAlarm, AlarmHook, Local.ModuleHandle);
    uint32_t pid = 0;
    if (ProcessId(&pid) != HostOk)
        pid = 0;
    Shared->ServiceProcessId = pid;
    if (Local.ProfileHandle == 0) {
        uint32_t profile = OpenSoundProfile(buffer);
        Local.ProfileHandle = profile != 0 ? profile : 0xFFFFFFFFu;
    }
    LoadMultimediaLibraries(buffer);
    ProfileSnapshotHold(Local.ProfileHandle);
    RefreshSoundCache(1);
    Local.ApplyVolumeToAll = ReadVolumeSettings(&Local.MasterVolume);
    ProfileSnapshotDrop();
    EventPost(Shared->ReadyEvent);
}

void PostAnswer(void)
{
    SharedData->AnswerWord = (ServingRequestNumber << 1) | (Shared->RequestHandled != 0);
    EventPost(Shared->AnswerEvent);
}

// The number of the last request taken, so that none is served twice: a
// handoff may post RequestEvent after the dispatcher already took its
// request (woken by the post before it, it reset the event and read the new
// number), and the wake-up that post causes must find nothing new.
static uint32_t TakenRequestNumber;

uint32_t TakeRequest(uint32_t *alarmCode)
{
    uint32_t number = SharedData->RequestSequence;
    uint32_t code = Shared->RequestCode;
    // A handoff that is still writing (or died writing) posts, or leaves the
    // next handoff to post, once its code is complete.
    if ((number & RequestUnfinished) != 0 || SharedData->RequestSequence != number || number == 0 ||
        number == TakenRequestNumber)
        return 0;
    TakenRequestNumber = number;
    ServingRequestNumber = number;
    *alarmCode = code;
    return 1;
}

static void Answer(uint32_t handled)
{
    if (handled)
        Shared->RequestHandled = 1;
    PostAnswer();
}

static void ServeAlarm(uint32_t code)
{
    if (code == 6 && PreviousAlarmCode == 9)
        Answer(1);
    else if (PlayTune(code) == 1)
        Answer(1);
    else if (PlayAlarmWave(code) == 1)
        Answer(1);
    else {
        // The answer goes out before the fallback tone sounds.
        Answer(code <= 2);
        PlayFallbackTone(code);
    }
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
    while (Shared->DispatcherRunning != 0) {
        EventWait(Shared->RequestEvent, -1);
        EventReset(Shared->RequestEvent);
        if (Shared->DispatcherRunning == 0)
            break;
        // One copy: a newer code written by a hook meanwhile waits its turn.
        uint32_t code;
        if (TakeRequest(&code)) {
            // One state of the profile for the whole request: one stat.
            ProfileSnapshotHold(Local.ProfileHandle);
            ServeRequest(code);
            RetryPendingProfileWrite();
            ProfileSnapshotDrop();
        }
    }
    FlushSoundCache();
    WindowHookRelease(WindowQueryAnchor(WindowDesktop), 0, HookKindAlarm, AlarmHook, Local.ModuleHandle);
    EventPost(Shared->AnswerEvent);
    ThreadEnd(0);
}

TOLV_API uint32_t SYSDLLSOrd1(void)
{
    const char *marker = nullptr;
    if (EnvironmentLookup("VELDRANE_PROCESS", &marker) != HostOk || marker == nullptr)
        return 0;
    if (!TextEqualNoCase(marker, "YES"))
        return 0;
    if (Local.ModuleHandle == 0)
        return 0;
    // Claiming the id with one atomic exchange keeps two concurrent calls,
    // in one process or in two, from both starting a service; the dispatcher
    // records the same id again during its start-up.
    uint32_t pid = 0;
    ProcessId(&pid);
    uint32_t expected = 0;
    if (pid == 0 || !Shared->ServiceProcessId.compare_exchange_strong(expected, pid))
        return 0;
    EventReset(Shared->ReadyEvent);

    uint32_t id = 0;
    if (ThreadCreate(&id, DispatcherThread, ServiceStackBytes) != HostOk) {
        // Nothing would ever post ReadyEvent: give the claim back and refuse.
        Shared->ServiceProcessId = 0;
        return 0;
    }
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
    return WindowAlarm(WindowDesktop, StartupAlarm);
}

void ServiceAwaitThreadsEnd(void)
{
    for (SharedWord &id : StartedThreadIds) {
        uint32_t thread = id.exchange(0);
        if (thread != 0)
            ThreadWaitEnd(thread, ServiceStopWaitMs);
    }
}
