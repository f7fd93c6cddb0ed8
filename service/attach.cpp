// SPDX-License-Identifier: MIT
// LibraryInitTerm: what the loader runs in every process that loads or frees
// the library. The first attach creates the seven shared semaphores, later
// ones open them; the service process's own detach tells its threads to
// stop and waits for them.
#include "config/format_text.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/speaker/speaker.h"
#include "platform/window/window.h"
#include "service/service.h"
#include "record/state.h"

#include <pthread.h>
#include <time.h>

// A process that attaches while the first one is still creating the
// semaphores finds zero handles; it waits for them, but never for long: a
// creator killed half-way must not hang every later process.
static void AwaitSemaphoreHandles(void)
{
    for (int i = 0; i < 200 && Shared->HookMutex.load() == 0; i++) {
        timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The seven semaphores in the order they are created, opened and closed.
struct SemaphoreField {
    SharedWord SharedServiceState::*Field;
    uint32_t IsEvent;
    uint32_t Posted;   // events: created posted
};
static const SemaphoreField CreationOrder[] = {
    {&SharedServiceState::RequestEvent, 1, 0}, {&SharedServiceState::PlayerEvent, 1, 0},
    {&SharedServiceState::AnswerEvent, 1, 1},  {&SharedServiceState::ReadyEvent, 1, 0},
    {&SharedServiceState::PlaybackMutex, 0, 0}, {&SharedServiceState::DeviceMutex, 0, 0},
    {&SharedServiceState::HookMutex, 0, 0},
};
static const SemaphoreField CloseOrder[] = {
    {&SharedServiceState::AnswerEvent, 1, 0},   {&SharedServiceState::RequestEvent, 1, 0},
    {&SharedServiceState::PlayerEvent, 1, 0},   {&SharedServiceState::ReadyEvent, 1, 0},
    {&SharedServiceState::PlaybackMutex, 0, 0}, {&SharedServiceState::DeviceMutex, 0, 0},
    {&SharedServiceState::HookMutex, 0, 0},
};

static void CreateSemaphores(void)
{
    for (const SemaphoreField &s : CreationOrder) {
        uint32_t handle = 0;
        if (s.IsEvent)
            EventCreate(&handle, SemaphoreShared, s.Posted);
        else
            MutexCreate(&handle, SemaphoreShared, 0);
        (Shared->*s.Field) = handle;
    }
}

static void OpenSemaphores(void)
{
    AwaitSemaphoreHandles();
    for (const SemaphoreField &s : CreationOrder)
        if (s.IsEvent)
            EventOpen(Shared->*s.Field);
        else
            MutexOpen(Shared->*s.Field);
}

static void CloseSemaphores(void)
{
    for (const SemaphoreField &s : CloseOrder)
        if (s.IsEvent)
            EventClose(Shared->*s.Field);
        else
            MutexClose(Shared->*s.Field);
}

// A forked child inherits this process's attach, its module table and its
// exit handler, but not its place in AttachCount, its semaphore opens or its
// service threads. It may raise alarms through the inherited handles (the
// objects live while their openers do); its exit must neither count as its
// parent's detach nor stop a service that runs in its parent.
static void ForgetAttachInChild(void)
{
    if (Local.ModuleHandle != 0)
        Local.InheritedAttach = 1;
    ServiceForgetInChild();
}

static pthread_once_t ForkHandlerOnce = PTHREAD_ONCE_INIT;
static void InstallForkHandler(void) { pthread_atfork(nullptr, nullptr, ForgetAttachInChild); }

static void Attach(uint32_t module)
{
    // The library is never unmapped (the loader opens it so), so the
    // handler stays valid for the life of the process.
    pthread_once(&ForkHandlerOnce, InstallForkHandler);
    ResetProcessLocalState();
    TextInitCodePage();
    // Without its shared segment the library cannot take part; it stays
    // loaded (loading never fails on our account) but unattached.
    if (SharedData == nullptr || SharedData->Magic != SharedSegmentMagic ||
        SharedData->LayoutVersion != SharedSegmentLayout)
        return;
    Shared = &SharedData->State;
    Local.ModuleHandle = module;
    // An atomic increment: two processes attaching at once both count.
    uint32_t count = Shared->AttachCount.fetch_add(1) + 1;
    if (count == 1)
        CreateSemaphores();
    else
        OpenSemaphores();
}

static void Detach(void)
{
    if (Local.ModuleHandle == 0 || Local.InheritedAttach)
        return;
    Shared->AttachCount.fetch_sub(1);
    // The process that runs the service stops its threads at its own
    // detach, last or not: they cannot outlive it, and a program elsewhere
    // that keeps the library loaded must not keep them from their stop
    // steps, nor a new service from starting. Any other process's detach,
    // the last one included, has no service threads to stop.
    uint32_t serviceHere = ServiceRunsHere();
    if (serviceHere) {
        // Each flag is written before the post that wakes its thread.
        ServiceRequestStop();
        Shared->DispatcherRunning = 0;
        EventPost(Shared->RequestEvent);
        Shared->PlayerRunning = 0;
        EventPost(Shared->PlayerEvent);
        WindowPostMessage(Shared->NotifyWindow, MessageQuit, 0, 0);
    }
    // Handles are per process here: in the service process the threads
    // still need theirs for their stop steps (the dispatcher's last answer
    // post releases a hook waiting in another process). Threads that outlast
    // the bound keep the claim; the process ends soon, and its claim with it.
    if (serviceHere && ServiceAwaitThreadsEnd()) {
        ServiceGiveUpClaim();
        // The stop silenced this process's speaker so that no service
        // thread sounds again; with them gone, its own tones may sound.
        SpeakerResume();
    }
    CloseSemaphores();
}

TOLV_API uint32_t LibraryInitTerm(uint32_t module, uint32_t flag)
{
    if (flag == 0)
        Attach(module);
    else
        Detach();
    return 1;
}

// The module record through which the host loader maps the shared segment
// and runs LibraryInitTerm.
TOLV_API const ModuleRecord HostModuleRecord = {
    ModuleRecordMagic,       ModuleRecordVersion,  LibraryInitTerm, reinterpret_cast<void **>(&SharedData),
    &SharedInitialImage,     sizeof(SharedSegment),
};
