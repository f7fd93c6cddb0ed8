// SPDX-License-Identifier: MIT
// The dispatcher's side of the hand-over: see handoff.h.
#include "record/handoff.h"
#include "platform/kernel/kernel.h"

// Private to the dispatcher thread: the number of the request being served.
static uint32_t ServingRequestNumber;
// Set by ServiceRequestStop, cleared by each start in this process.
static SharedWord StopRequested;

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

uint32_t ServiceStopRequested(void) { return StopRequested.load(); }

void ServiceStopFlagSet(uint32_t stop) { StopRequested = stop; }
