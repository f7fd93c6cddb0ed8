// SPDX-License-Identifier: MIT
// The dispatcher's side of the hand-over, in the room below both the
// service and its outputs: taking a request from the shared record, posting
// its answer, and the stop flag that every service loop tests. The outputs
// (tune player, wave player, notify window) answer and stop through here, so
// they never call up into the service.
#pragma once
#include "record/state.h"

// Publishes RequestHandled as the answer to the request being served and
// posts AnswerEvent. Every answer post of the dispatcher's thread goes here.
void PostAnswer(void);
// The same, for an answer that `durationMs` of slow work follows on the
// dispatcher's thread (the notes of a tune): hooks of newer requests that
// cannot be answered within their time limit then answer at once.
void PostAnswerBeforeSlowWork(uint32_t durationMs);
// Marks the request being served busy with `durationMs` of slow work (call
// before its answer is posted), and marks the dispatcher idle again (before
// it waits for the next request).
void DispatcherMarkBusy(uint32_t durationMs);
void DispatcherMarkIdle(void);
// The stop's last answer post: a hook waiting for a request that will not
// be served is answered 0 (the window system may then sound its own tone);
// a request already taken keeps the answer it was given.
void PostStopAnswer(void);
// At each start: numbers taken in this process's earlier life may come
// again (the record starts over once every process has let go of it), and a
// request raised while no service ran is dropped rather than served late.
void HandoffStartAfresh(void);
// Takes the pending request: its number (for PostAnswer), its code and the
// id of the process that raised it (`processId` may be null), read as one
// request. Truth value: 0 when there is no request that was not taken before.
uint32_t TakeRequest(uint32_t *alarmCode, uint32_t *processId);
// Dispatcher thread, before it waits for the next request: looks for up to
// `forNs` for a request not yet taken. Truth value: one was published.
uint32_t LookForRequest(int64_t forNs);
// The id of the process that raised the request being served (0 when none
// was taken yet, or the raiser could not tell), as that process knows it.
// For the dispatcher's thread and the work it starts.
uint32_t ServingRequestProcessId(void);
// Truth value: the service of this process was told to stop (see
// ServiceRequestStop) since its last start.
uint32_t ServiceStopRequested(void);
// Sets or clears that flag: 1 from ServiceRequestStop, 0 at each start.
void ServiceStopFlagSet(uint32_t stop);
