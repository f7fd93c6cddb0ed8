// The alarm hook, run by the window system in whatever process and thread
// raised the alarm. It touches only the shared record: it hands the code to
// the dispatcher and waits at most 200 ms for the answer.
#include "platform/kernel.h"
#include "service/service.h"
#include "service/state.h"

uint32_t HandOffRequest(uint32_t alarmCode)
{
    MutexLock(Shared->HookMutex, -1);
    EventReset(Shared->AnswerEvent);
    Shared->RequestCode = alarmCode;
    Shared->DispatcherRunning = 1;
    EventPost(Shared->RequestEvent);
    if (EventWait(Shared->AnswerEvent, HandoffTimeoutMs) == HostErrorTimeout)
        Shared->RequestHandled = 1;
    uint32_t handled = Shared->RequestHandled;
    MutexUnlock(Shared->HookMutex);
    return handled;
}

TOLV_API uint32_t AlarmHook(uint32_t anchor, uint32_t alarmCode)
{
    (void)anchor;
    // A process whose attach could not take part has no semaphores to use.
    if (Local.ModuleHandle == 0)
        return 0;
    return HandOffRequest(alarmCode);
}
