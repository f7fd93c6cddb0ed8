// SPDX-License-Identifier: MIT
// What the alarm hook's calls on the calling thread came to, for the tolv
// command: whether the service answered or the handoff's time limit did,
// and whether a wave still plays. The tool resolves TolvHandoffReport by
// name through the module loader, so it never links the library.
#pragma once
#include <cstdint>

enum : uint32_t {
    HandoffNone = 0,          // no hook call on this thread yet
    HandoffAnswered = 1,      // the dispatcher answered within the time limit
    HandoffTimedOut = 2,      // the time limit answered (1): the service was busy
    HandoffNotAttached = 3,   // this process could not attach: answered 0
    HandoffBusy = 4,          // the service was sounding an earlier alarm: answered 1 at once, the
                              // request follows unless a later one replaces it
};

struct HandoffReport {
    uint32_t Calls;          // hook calls made on this thread so far
    uint32_t LastOutcome;    // of the latest one: Handoff...
    uint32_t WaveInPlay;     // 1 while the service has a wave on the audio device
    uint32_t ServiceProcessId;   // as the shared record holds it (0 = never started)
};

typedef uint32_t (*HandoffReportProc)(HandoffReport *report);
#define HANDOFF_REPORT_ENTRY "TolvHandoffReport"

// Called by the hook at each call: records the outcome of this thread's handoff.
void NoteHandoff(uint32_t outcome);
