// SPDX-License-Identifier: MIT
// Inside the host only: the window system's session segment, shared by every
// process of the session: anchors, message queues, object windows and the
// system-wide hooks. Not part of the API.
//
// Locking: every field below Lock is guarded by Lock, a robust process-shared
// mutex (a holder that dies hands it to the next locker). Magic and Layout
// never change after the segment's initial image. WakeSequence is also read
// and waited on without the lock (it is a futex word).
#pragma once
#include "platform/window/window.h"

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <cstdint>

enum : uint32_t {
    WindowSegmentMagic = 0x4E495754,
    WindowSegmentLayout = 2,
    AnchorSlotCount = 128,
    QueueSlotCount = 64,
    QueueCapacityMessages = 64,    // default and largest queue size
    WindowSlotCount = 256,
    HookSlotCount = 32,
    WindowNameBytes = 64,          // class and module names
    // Handles: generation in the high 16 bits, kind base plus slot index in
    // the low 16, so a handle of one kind is never mistaken for another.
    AnchorHandleBase = 0x1000,
    QueueHandleBase = 0x2000,
    WindowHandleBase = 0x4000,
    DesktopAnchor = 0x0FFF,        // the desktop window's anchor
};

struct AnchorEntry {
    uint32_t InUse;
    uint32_t Generation;
    uint32_t ProcessSlot, ProcessGeneration;   // the owning process
    uint32_t ThreadId;                         // kernel thread id of its thread
    uint32_t Queue;                            // the thread's queue handle, 0 = none
};

struct QueueEntry {
    uint32_t InUse;
    uint32_t Generation;
    uint32_t ProcessSlot, ProcessGeneration;
    uint32_t ThreadId;
    uint32_t Anchor;
    uint32_t CapacityMessages;                 // 1 .. QueueCapacityMessages
    uint32_t ExemptShutdown;
    uint32_t Head;                             // index of the oldest message
    uint32_t Count;                            // messages waiting
    std::atomic<uint32_t> WakeSequence;        // bumped at each change; waiters sleep on it
    QueueMessage Messages[QueueCapacityMessages];
};

struct WindowEntry {
    uint32_t InUse;
    uint32_t Generation;
    uint32_t ProcessSlot, ProcessGeneration;
    uint32_t ThreadId;
    uint32_t Anchor;
    uint32_t Queue;                            // the owning thread's queue
    uint32_t Parent, Owner, Id, Style;
    char ClassName[WindowNameBytes];
};

// A system-wide hook. The procedure is kept as the module's name and its
// offset from the module's base, since addresses differ between processes;
// the file's identity makes sure another process resolves the same file.
struct HookEntry {
    uint32_t InUse;
    uint32_t Kind;
    uint32_t Queue;
    uint32_t InstallerSlot, InstallerGeneration;
    uint32_t InstallerProcessId;               // as the installer saw itself; for status only
    uint64_t Sequence;                         // higher = newer
    char ProcName[WindowNameBytes];            // the procedure's exported name in its module
    char ModuleName[WindowNameBytes];
};

struct WindowSegment {
    uint32_t Magic;
    uint32_t Layout;
    pthread_mutex_t Lock;
    uint64_t HookSequenceNext;
    AnchorEntry Anchors[AnchorSlotCount];
    QueueEntry Queues[QueueSlotCount];
    WindowEntry Windows[WindowSlotCount];
    HookEntry Hooks[HookSlotCount];
};
static_assert(sizeof(QueueMessage) == 20, "QueueMessage is five words");
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4,
              "futex words are plain 32-bit words");
static_assert(offsetof(WindowSegment, Lock) == 8, "WindowSegment header layout");

// The segment, mapped at the first use in this process; null when the
// session cannot be used.
WindowSegment *WindowSegmentGet(void);
// Takes and gives back the segment's lock (recovering it from a dead holder).
void WindowSegmentLock(WindowSegment *segment);
void WindowSegmentUnlock(WindowSegment *segment);
// Truth value: the process (slot, generation) is this one or still alive.
uint32_t WindowProcessAlive(uint32_t slot, uint32_t generation);
// This process's slot and generation; truth value.
uint32_t WindowThisProcess(uint32_t *slot, uint32_t *generation);
// The calling thread's anchor, or DesktopAnchor when it has none.
uint32_t WindowThreadAnchorOrDesktop(void);
// Truth value: `anchor` is the desktop anchor or a live anchor of this process.
uint32_t WindowAnchorIsOurs(uint32_t anchor);
