// SPDX-License-Identifier: MIT
// What the shell can learn about its call of SYSDLLSOrd1. The start entry
// itself answers 0 both when it refuses and when the start-up alarm was not
// taken, so the library also exports ServiceStartResult: the cause, for the
// shell's message and exit status. No Linux types; the tool includes this
// header without linking the library.
#pragma once
#include <cstdint>

enum : uint32_t {
    ServiceStarted = 0,             // the service threads run in this process
    ServiceNotShellProcess = 1,     // VELDRANE_PROCESS is absent or not "YES"
    ServiceNotAttached = 2,         // the library has no shared record in this process
    ServiceAlreadyRunning = 3,      // a live service runs in the session (its process id is given)
    ServiceNoSessionIdentity = 4,   // the session's process table is unusable (SessionLastError says why)
    ServiceNoThread = 5,            // the dispatcher thread could not be created
    ServiceNotCalled = 6,           // SYSDLLSOrd1 was not called in this process yet
    ServiceCannotServe = 7,         // started, but it could not serve: its semaphores or the alarm
                                    // hook are missing (ServiceStartProblem says why); it stopped again
};

// The cause of this process's latest SYSDLLSOrd1 outcome; for
// ServiceAlreadyRunning `*processId` (may be null) receives the process id of
// the live service, else 0.
typedef uint32_t (*ServiceStartResultProc)(uint32_t *processId);
#define SERVICE_START_RESULT_NAME "ServiceStartResult"

// For ServiceCannotServe: what failed, as the host told it ("" otherwise),
// copied into `out`. Returns the length copied.
typedef uint32_t (*ServiceStartProblemProc)(char *out, uint32_t outSizeBytes);
#define SERVICE_START_PROBLEM_NAME "ServiceStartProblem"
