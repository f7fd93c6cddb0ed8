// SPDX-License-Identifier: MIT
// Kernel services: event semaphores, mutexes, threads, the process, the
// environment and memory. Semaphores are objects of the session's object
// table, named by 32-bit handles valid in every process that opened them.
#pragma once
#include "platform/kernel/host.h"

// ---- Event semaphores -------------------------------------------------------
// A posted event satisfies every wait until it is reset.

enum : uint32_t { SemaphoreShared = 1 };   // attribute: usable by other processes

// Creates an unnamed event, posted when `posted` is nonzero. Returns HostOk,
// HostErrorInvalidParameter, HostErrorTooManyObjects or HostErrorSession.
HOST_API uint32_t EventCreate(uint32_t *event, uint32_t attributes, uint32_t posted) HOST_SYMBOL(EventCreate);
// Opens in this process an event created by any process of the session.
HOST_API uint32_t EventOpen(uint32_t event) HOST_SYMBOL(EventOpen);
// Drops one open of this process; the object goes once no process has it open.
HOST_API uint32_t EventClose(uint32_t event) HOST_SYMBOL(EventClose);
HOST_API uint32_t EventPost(uint32_t event) HOST_SYMBOL(EventPost);
HOST_API uint32_t EventReset(uint32_t event) HOST_SYMBOL(EventReset);
// Waits until posted: HostOk, HostErrorTimeout (121) after `timeoutMs`
// (-1 waits without limit), HostErrorInvalidHandle.
HOST_API uint32_t EventWait(uint32_t event, int32_t timeoutMs) HOST_SYMBOL(EventWait);

// ---- Mutexes ------------------------------------------------------------------
// Recursive; a mutex whose owner process or thread died goes to the next locker.

HOST_API uint32_t MutexCreate(uint32_t *mutex, uint32_t attributes, uint32_t owned) HOST_SYMBOL(MutexCreate);
HOST_API uint32_t MutexOpen(uint32_t mutex) HOST_SYMBOL(MutexOpen);
HOST_API uint32_t MutexClose(uint32_t mutex) HOST_SYMBOL(MutexClose);
// HostOk, HostErrorTimeout after `timeoutMs` (-1 = no limit), HostErrorInvalidHandle.
HOST_API uint32_t MutexLock(uint32_t mutex, int32_t timeoutMs) HOST_SYMBOL(MutexLock);
// HostOk, HostErrorNotOwner, HostErrorInvalidHandle.
HOST_API uint32_t MutexUnlock(uint32_t mutex) HOST_SYMBOL(MutexUnlock);

// ---- Threads and the process ----------------------------------------------------

typedef void (*ThreadProc)(void);

enum : uint32_t { PriorityClassTimeCritical = 3 };

// Starts `proc` at once on a new thread with a stack of `stackSizeBytes`.
HOST_API uint32_t ThreadCreate(uint32_t *threadId, ThreadProc proc, uint32_t stackSizeBytes) HOST_SYMBOL(ThreadCreate);
// Ends the calling thread.
HOST_API __attribute__((noreturn)) void ThreadEnd(uint32_t exitCode) HOST_SYMBOL(ThreadEnd);
// Sets the calling thread's priority. Class 3 is time-critical: the highest
// priority this process may set without privileges (real-time scheduling
// only when TOLV_REALTIME=1); `delta` 0 to 31 raises it within the class.
HOST_API uint32_t ThreadSetPriority(uint32_t priorityClass, int32_t delta) HOST_SYMBOL(ThreadSetPriority);
// The id of the calling thread, as ThreadCreate gave it (kernel thread id).
HOST_API uint32_t ThreadCurrentId(void) HOST_SYMBOL(ThreadCurrentId);
// Looks, spinning, until `done(argument)` is true or `forNs` has passed:
// another thread's store may come sooner than a sleep and its wake-up take.
// Truth value: it came true. 0 at once where the process may run on one
// processor only, where looking would only delay that thread.
HOST_API uint32_t ThreadLookFor(uint32_t (*done)(const void *argument), const void *argument, int64_t forNs)
    HOST_SYMBOL(ThreadLookFor);
// Waits up to `timeoutMs` for a thread made by ThreadCreate to end: HostOk,
// HostErrorTimeout, HostErrorInvalidHandle for an unknown id.
HOST_API uint32_t ThreadWaitEnd(uint32_t threadId, int32_t timeoutMs) HOST_SYMBOL(ThreadWaitEnd);

HOST_API uint32_t ProcessId(uint32_t *processId) HOST_SYMBOL(ProcessId);
// Raises the open-file limit by `delta`; `*newMaximum` (may be null) receives it.
HOST_API uint32_t ProcessRaiseFileLimit(int32_t delta, uint32_t *newMaximum) HOST_SYMBOL(ProcessRaiseFileLimit);

// ---- Environment -------------------------------------------------------------------

// HostOk with `*value` pointing at the value (which may be ""), or
// HostErrorEnvVarNotFound with `*value` null.
HOST_API uint32_t EnvironmentLookup(const char *name, const char **value) HOST_SYMBOL(EnvironmentLookup);

// ---- Memory --------------------------------------------------------------------------

enum : uint32_t {
    MemoryRead = 0x1, MemoryWrite = 0x2, MemoryExecute = 0x4, MemoryCommit = 0x10, MemoryTiled = 0x40,
};

// Allocates `sizeBytes` of zeroed memory whose address fits 32 bits. The
// execute bit is not honoured: blocks are read/write only. HostOk,
// HostErrorInvalidParameter (size 0), HostErrorNotEnoughMemory.
HOST_API uint32_t MemoryAllocate(void **block, uint32_t sizeBytes, uint32_t flags) HOST_SYMBOL(MemoryAllocate);
// Frees a block from MemoryAllocate; HostErrorInvalidParameter for anything else.
HOST_API uint32_t MemoryFree(void *block) HOST_SYMBOL(MemoryFree);
