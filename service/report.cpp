// SPDX-License-Identifier: MIT
// The hook's account of its handoffs on each thread (see report.h). Only the
// calling thread's own record is read or written, so nothing is locked.
#include "service/report.h"

#include "record/state.h"

static thread_local uint32_t HandoffCalls;
static thread_local uint32_t HandoffLastOutcome;

void NoteHandoff(uint32_t outcome)
{
    if (outcome == HandoffAnswered || outcome == HandoffNotAttached)
        HandoffCalls++;
    HandoffLastOutcome = outcome;
}

TOLV_API uint32_t TolvHandoffReport(HandoffReport *report)
{
    report->Calls = HandoffCalls;
    report->LastOutcome = HandoffLastOutcome;
    // Closed again by the player as soon as the wave has been played.
    report->WaveInPlay = Shared != nullptr && Shared->DeviceId != 0;
    report->ServiceProcessId = Shared != nullptr ? uint32_t(Shared->ServiceProcessId) : 0;
    return 0;
}
