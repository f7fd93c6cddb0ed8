// SPDX-License-Identifier: MIT
// The dispatcher's side of the hand-over: see handoff.h.
#include "record/handoff.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pause.h"

#include <time.h>

// Private to the dispatcher thread: the number of the request taken last,
// which is the one being served, so that none is served twice: a handoff
// may post RequestEvent after the dispatcher already took its request
// (woken by the post before it, it reset the event and read the new
// number), and the wake-up that post causes must find nothing new.
static uint32_t ServingRequestNumber;
// Set by ServiceRequestStop, cleared by each start in this process.
static SharedWord StopRequested;

void PostAnswer(void)
{
    SharedData->AnswerWord = (ServingRequestNumber << 1) | (Shared->RequestHandled != 0);
    EventPost(Shared->AnswerEvent);
}

static int64_t NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void DispatcherMarkBusy(uint32_t durationMs)
{
    // The end first: a hook reads the number, then the end.
    SharedData->BusyUntilMs = uint32_t(NowMs() + durationMs);
    SharedData->DispatcherBusy = ServingRequestNumber;
}

void DispatcherMarkIdle(void) { SharedData->DispatcherBusy = 0; }

void PostAnswerBeforeSlowWork(uint32_t durationMs)
{
    DispatcherMarkBusy(durationMs);
    PostAnswer();
}

void PostStopAnswer(void)
{
    DispatcherMarkIdle();
    uint32_t latest = SharedData->RequestSequence;
    if (latest != 0 && latest != ServingRequestNumber)
        SharedData->AnswerWord = latest << 1;
    EventPost(Shared->AnswerEvent);
}

void HandoffStartAfresh(void)
{
    ServingRequestNumber = SharedData->RequestSequence;
    DispatcherMarkIdle();
}

static SharedWord ServingRaiserId;

uint32_t TakeRequest(uint32_t *alarmCode, uint32_t *processId)
{
    for (;;) {
        uint32_t number = SharedData->RequestSequence;
        if (number == 0 || number == ServingRequestNumber)
            return 0;
        PausePoint("take-number");
        const RequestSlot *slot = &SharedData->Requests[number & 1];
        uint32_t code = slot->Code;
        uint32_t raiser = slot->ProcessId;
        PausePoint("take-slot");
        // A newer number published meanwhile may mean the slot was being
        // rewritten while we read it: take the newer one instead.
        if (SharedData->RequestSequence != number)
            continue;
        ServingRequestNumber = number;
        ServingRaiserId = raiser;
        *alarmCode = code;
        if (processId)
            *processId = raiser;
        return 1;
    }
}

static uint32_t RequestPublished(const void *)
{
    uint32_t number = SharedData->RequestSequence;
    return number != 0 && number != ServingRequestNumber;
}

uint32_t LookForRequest(int64_t forNs) { return ThreadLookFor(RequestPublished, nullptr, forNs); }

uint32_t ServingRequestProcessId(void) { return ServingRaiserId.load(); }

uint32_t ServiceStopRequested(void) { return StopRequested.load(); }

void ServiceStopFlagSet(uint32_t stop) { StopRequested = stop; }
