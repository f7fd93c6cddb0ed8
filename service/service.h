// SPDX-License-Identifier: MIT
// Entry points of the service core: attach/detach, the shell's start call,
// the dispatcher, and the alarm hook with its handoff.
#pragma once
#include "record/handoff.h"
#include "record/state.h"

TOLV_API uint32_t LibraryInitTerm(uint32_t module, uint32_t flag);
TOLV_API uint32_t SYSDLLSOrd1(void);
TOLV_API uint32_t AlarmHook(uint32_t anchor, uint32_t alarmCode);

void DispatcherThread(void);
uint32_t HandOffRequest(uint32_t alarmCode);

TOLV_API uint32_t ServiceStartResult(uint32_t *processId);
TOLV_API uint32_t ServiceStartProblem(char *out, uint32_t outSizeBytes);

// ---- Stopping the service (in the process that runs it) ----------------------------

// Truth value: service threads that this process started may still run.
uint32_t ServiceRunsHere(void);
// Tells this process's service threads to stop, for good: unlike
// DispatcherRunning, which every handoff sets back to 1, no other process
// can undo it. The loops, the tune player and the fallback branch test it;
// the sound in progress is cut (SpeakerInterrupt).
void ServiceRequestStop(void);
// Waits for the threads started here to end, all of them within one bound
// (a stop must not cost one wait per thread). Truth value: all have ended.
uint32_t ServiceAwaitThreadsEnd(void);
// In a forked child (from the fork handler): the service threads, the claim
// and the stop request are the parent's; this process forgets them, so it
// neither waits for nor stops them, and judges the claim as another's.
void ServiceForgetInChild(void);
// Gives up this process's claim on the session once its threads are gone,
// so that a new service can start while other processes keep the library.
void ServiceGiveUpClaim(void);
