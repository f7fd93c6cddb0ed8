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
// Takes the pending request: its number (for PostAnswer), its code and the
// id of the process that raised it (`processId` may be null), read as one
// request. Truth value: 0 when there is no request that was not taken before.
uint32_t TakeRequest(uint32_t *alarmCode, uint32_t *processId);
// The id of the process that raised the request being served (0 when none
// was taken yet, or the raiser could not tell), as that process knows it.
// For the dispatcher's thread and the work it starts.
uint32_t ServingRequestProcessId(void);
// Truth value: the service of this process was told to stop (see
// ServiceRequestStop) since its last start.
uint32_t ServiceStopRequested(void);
// Sets or clears that flag: 1 from ServiceRequestStop, 0 at each start.
void ServiceStopFlagSet(uint32_t stop);
