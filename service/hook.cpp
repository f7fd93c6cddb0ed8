// The alarm hook, run by the window system in whatever process and thread
// raised the alarm. It touches only the shared record: it hands the code to
// the dispatcher and waits at most 200 ms for the answer.
#include "platform/kernel.h"
#include "service/service.h"
#include "service/state.h"

// Request numbers live in 31 bits, beside the handled bit of AnswerWord.
static uint32_t NextRequestNumber(uint32_t number) { return ((number + 1) & 0x7FFFFFFF) ? (number + 1) & 0x7FFFFFFF : 1; }

uint32_t HandOffRequest(uint32_t alarmCode)
{
    MutexLock(Shared->HookMutex, -1);
    EventReset(Shared->AnswerEvent);
    Shared->RequestCode = alarmCode;
    // After the code: a dispatcher that reads the number first never pairs
    // this number with an older code.
    uint32_t number = NextRequestNumber(SharedData->RequestSequence);
    SharedData->RequestSequence = number;
    Shared->DispatcherRunning = 1;
    EventPost(Shared->RequestEvent);
    uint32_t handled;
    if (EventWait(Shared->AnswerEvent, HandoffTimeoutMs) == HostErrorTimeout) {
        Shared->RequestHandled = 1;
        handled = 1;
    } else {
        uint32_t answer = SharedData->AnswerWord;
        // An answer to an earlier request releases this one as taken care
        // of; it is served next.
        handled = (answer >> 1) == number ? (answer & 1) : 1;
    }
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
