// SPDX-License-Identifier: MIT
// The alarm hook, run by the window system in whatever process and thread
// raised the alarm. It touches only the shared record: it hands the code to
// the dispatcher and waits at most 200 ms for the answer.
#include "platform/kernel/kernel.h"
#include "platform/kernel/pause.h"
#include "service/report.h"
#include "service/service.h"
#include "record/state.h"

#include <time.h>

// Request numbers live in 31 bits, beside the handled bit of AnswerWord.
static uint32_t NextRequestNumber(uint32_t number) { return ((number + 1) & 0x7FFFFFFF) ? (number + 1) & 0x7FFFFFFF : 1; }

static int64_t MonotonicMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a raiser looks for its answer before it sleeps. A request the
// dispatcher serves at once is answered sooner than a sleep and the
// wake-up after it take, so the look saves the caller that much and the
// dispatcher its wake call; a longer one sleeps as before.
static const int64_t AnswerLookNs = 100 * 1000;

// Truth value: the answer word carries the answer to request `*argument`.
static uint32_t Answered(const void *argument)
{
    return (SharedData->AnswerWord >> 1) == *static_cast<const uint32_t *>(argument);
}

// Waits until `deadline` (CLOCK_MONOTONIC ms) for the answer to request
// `number`. An answer posted for an earlier request (the dispatcher's second
// answer after a tune, or the late answer to a request whose hook timed out)
// does not end the wait: taking it for ours would report a request as taken
// care of that the next handoff may overwrite before it is ever served.
// Returns the handled bit; 1 when the time ran out, or at once when the
// dispatcher is busy with an earlier request's slow work (the answer the
// time limit would have given: ours cannot come before that work ends).
static uint32_t AwaitAnswer(uint32_t number, int64_t deadline)
{
    uint32_t looked = 0;
    for (;;) {
        uint32_t answer = SharedData->AnswerWord;
        if ((answer >> 1) == number)
            return answer & 1;
        uint32_t busy = SharedData->DispatcherBusy;
        if (busy != 0 && busy != number && int32_t(SharedData->BusyUntilMs - uint32_t(deadline)) > 0) {
            Shared->RequestHandled = 1;
            NoteHandoff(HandoffBusy);
            return 1;
        }
        if (!looked) {
            looked = 1;
            if (ThreadLookFor(Answered, &number, AnswerLookNs))
                continue;
        }
        int64_t left = deadline - MonotonicMs();
        if (left <= 0 || EventWait(Shared->AnswerEvent, int32_t(left)) == HostErrorTimeout) {
            Shared->RequestHandled = 1;
            NoteHandoff(HandoffTimedOut);
            return 1;
        }
        answer = SharedData->AnswerWord;
        if ((answer >> 1) == number)
            return answer & 1;
        EventReset(Shared->AnswerEvent);
        // Ours may have been posted between the read and the reset; the
        // loop's first look sees it.
    }
}

// Writes the request into the free slot and then publishes its number (see
// SharedSegment). Called with HookMutex held. Returns the number.
static uint32_t PublishRequest(uint32_t alarmCode)
{
    uint32_t raiser = 0;
    if (ProcessId(&raiser) != HostOk)
        raiser = 0;
    uint32_t number = NextRequestNumber(SharedData->RequestSequence);
    RequestSlot *slot = &SharedData->Requests[number & 1];
    slot->Code = alarmCode;
    PausePoint("handoff-code");
    slot->ProcessId = raiser;
    PausePoint("handoff-raiser");
    Shared->RequestCode = alarmCode;
    SharedData->RequestSequence = number;
    PausePoint("handoff-number");
    return number;
}

// The whole handoff, the wait for HookMutex included, ends within the time
// limit of the call's start: a raiser queued behind others answers by the
// time limit rather than waiting out each one's turn. One that could not get
// the mutex in time hands nothing over (the holder is stopped, or the line
// is long while the dispatcher does not answer); only the latest request
// would have been served anyway.
uint32_t HandOffRequest(uint32_t alarmCode)
{
    int64_t deadline = MonotonicMs() + HandoffTimeoutMs;
    NoteHandoff(HandoffAnswered);   // counts the call; the time limit or a busy dispatcher may say otherwise
    if (MutexLock(Shared->HookMutex, HandoffTimeoutMs) != HostOk) {
        NoteHandoff(HandoffTimedOut);
        return 1;
    }
    EventReset(Shared->AnswerEvent);
    uint32_t number = PublishRequest(alarmCode);
    Shared->DispatcherRunning = 1;
    EventPost(Shared->RequestEvent);
    PausePoint("handoff-posted");
    uint32_t handled = AwaitAnswer(number, deadline);
    MutexUnlock(Shared->HookMutex);
    return handled;
}

TOLV_API uint32_t AlarmHook(uint32_t anchor, uint32_t alarmCode)
{
    (void)anchor;
    // A process whose attach could not take part has no semaphores to use.
    if (Local.ModuleHandle == 0) {
        NoteHandoff(HandoffNotAttached);
        return 0;
    }
    return HandOffRequest(alarmCode);
}
