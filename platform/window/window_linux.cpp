// SPDX-License-Identifier: MIT
// The window system on Linux: per-thread anchors, message queues and object
// windows kept in the session's window segment, so that any thread of any
// process can post to any window, and the per-process class table that maps
// a class name to its procedure. There is no screen: every window is an
// object window, whatever its parent. Hooks and the alarm call live in
// hooks_linux.cpp, the system values in sysvalues.cpp.
#include "platform/window/window.h"
#include "platform/kernel/session.h"
#include "platform/kernel/session_private.h"
#include "platform/window/window_segment.h"

#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

enum : uint32_t { ClassSlotCount = 32 };

// ---- The segment ------------------------------------------------------------------

// The mapped segment and the runtime directory it belongs to. A process that
// moves to another session (its environment names another runtime
// directory, as happens between tests) maps that session's segment; the old
// mapping is left in place, since other threads may still be inside it, and
// the epoch makes the threads' anchors of the old session invalid.
static pthread_mutex_t MapMutex = PTHREAD_MUTEX_INITIALIZER;
static WindowSegment *WindowShared;             // guarded by MapMutex
static char WindowSharedPath[4096];             // guarded by MapMutex
static uint32_t WindowSharedSegment;            // its segment handle; guarded by MapMutex
static std::atomic<uint32_t> SessionEpoch{1};
static std::atomic<WindowSegment *> WindowBound;   // WindowShared as of WindowBoundEpoch
static std::atomic<uint32_t> WindowBoundEpoch;     // 0 = none

// Prepares a fresh segment in place while the mapping lock still keeps every
// other process out, so nobody sees the lock before it is initialised.
static void InitialiseWindowSegment(void *address, uint32_t sizeBytes)
{
    (void)sizeBytes;
    WindowSegment *segment = static_cast<WindowSegment *>(address);
    segment->Magic = WindowSegmentMagic;
    segment->Layout = WindowSegmentLayout;
    segment->HookSequenceNext = 1;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&segment->Lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

WindowSegment *WindowSegmentGet(void)
{
    // A term routine of a session left behind reaches no window of the one
    // in force.
    if (SessionIsLeaving())
        return nullptr;
    uint32_t epoch = SessionBindingEpoch();
    // The epoch first: seeing it means seeing the segment stored before it.
    if (WindowBoundEpoch.load(std::memory_order_acquire) == epoch) {
        WindowSegment *bound = WindowBound.load(std::memory_order_acquire);
        if (bound)
            return bound;
    }
    char path[sizeof WindowSharedPath];
    if (!SessionRuntimePath(path, sizeof path))
        return nullptr;
    pthread_mutex_lock(&MapMutex);
    if (WindowShared && strcmp(path, WindowSharedPath) != 0) {
        // The session left is no longer ours to hold; a private copy stays
        // for threads still inside it.
        SegmentLetGo(WindowSharedSegment);
        WindowSharedSegment = 0;
        WindowShared = nullptr;
        SessionEpoch.fetch_add(1);
    }
    if (!WindowShared) {
        void *address = nullptr;
        uint32_t handle = 0, fresh = 0;
        uint32_t rc = SegmentMapWith("window-system", sizeof(WindowSegment), nullptr, InitialiseWindowSegment,
                                     &address, &handle, &fresh);
        if (rc == HostOk) {
            WindowSegment *mapped = static_cast<WindowSegment *>(address);
            if (mapped->Magic == WindowSegmentMagic && mapped->Layout == WindowSegmentLayout) {
                WindowShared = mapped;
                WindowSharedSegment = handle;
                memcpy(WindowSharedPath, path, sizeof path);
            } else {
                SegmentUnmap(handle);
            }
        }
    }
    WindowSegment *segment = WindowShared;
    // Published for the lock-free look above: the segment, then the epoch
    // it is good for (a reader that sees a stale pair takes the slow road).
    WindowBoundEpoch.store(0, std::memory_order_release);
    WindowBound.store(segment, std::memory_order_release);
    if (segment)
        WindowBoundEpoch.store(epoch, std::memory_order_release);
    pthread_mutex_unlock(&MapMutex);
    return segment;
}

void WindowSegmentLock(WindowSegment *segment)
{
    int rc;
    do
        rc = pthread_mutex_lock(&segment->Lock);
    while (rc == EINTR);
    // A holder died: its update may be half done, but every reader clamps
    // indices and counts, so the tables stay usable.
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&segment->Lock);
}

void WindowSegmentUnlock(WindowSegment *segment) { pthread_mutex_unlock(&segment->Lock); }

uint32_t WindowThisProcess(uint32_t *slot, uint32_t *generation)
{
    return SessionProcessSlot(slot, generation) == HostOk;
}

uint32_t WindowProcessAlive(uint32_t slot, uint32_t generation)
{
    uint32_t ourSlot, ourGeneration;
    if (WindowThisProcess(&ourSlot, &ourGeneration) && ourSlot == slot && ourGeneration == generation)
        return 1;
    return SessionProcessAlive(slot, generation);
}

static uint32_t ThreadIdNow(void) { return uint32_t(syscall(SYS_gettid)); }

static uint32_t MonotonicMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

static void FutexWakeAll(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static void FutexWait(std::atomic<uint32_t> *word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

static uint32_t NextGeneration(uint32_t generation)
{
    generation = (generation + 1) & 0xFFFF;
    return generation ? generation : 1;
}

// Slot index of a handle of the given kind, or -1; the caller checks InUse
// and the generation against the entry.
static int IndexOf(uint32_t handle, uint32_t base, uint32_t count)
{
    uint32_t low = handle & 0xFFFF;
    if (low < base || low >= base + count)
        return -1;
    return int(low - base);
}

// ---- Per-thread anchors -----------------------------------------------------------------

// The calling thread's anchor, valid only for the session it was made in.
static thread_local uint32_t ThreadAnchorValue, ThreadAnchorEpoch;

static uint32_t CurrentAnchor(void) { return ThreadAnchorEpoch == SessionEpoch.load() ? ThreadAnchorValue : 0; }

static void SetCurrentAnchor(uint32_t anchor)
{
    ThreadAnchorValue = anchor;
    ThreadAnchorEpoch = SessionEpoch.load();
}

// The live anchor entry of a handle, or null. Called with the lock held.
static AnchorEntry *AnchorOf(WindowSegment *s, uint32_t anchor)
{
    int i = IndexOf(anchor, AnchorHandleBase, AnchorSlotCount);
    if (i < 0)
        return nullptr;
    AnchorEntry *a = &s->Anchors[i];
    if (!a->InUse || ((a->Generation << 16) | (AnchorHandleBase + uint32_t(i))) != anchor)
        return nullptr;
    return a;
}

static QueueEntry *QueueOf(WindowSegment *s, uint32_t queue)
{
    int i = IndexOf(queue, QueueHandleBase, QueueSlotCount);
    if (i < 0)
        return nullptr;
    QueueEntry *q = &s->Queues[i];
    if (!q->InUse || ((q->Generation << 16) | (QueueHandleBase + uint32_t(i))) != queue)
        return nullptr;
    return q;
}

static WindowEntry *WindowOf(WindowSegment *s, uint32_t window)
{
    int i = IndexOf(window, WindowHandleBase, WindowSlotCount);
    if (i < 0)
        return nullptr;
    WindowEntry *w = &s->Windows[i];
    if (!w->InUse || ((w->Generation << 16) | (WindowHandleBase + uint32_t(i))) != window)
        return nullptr;
    return w;
}

uint32_t WindowThreadAnchorOrDesktop(void)
{
    uint32_t anchor = WindowSegmentGet() ? CurrentAnchor() : 0;
    return anchor ? anchor : DesktopAnchor;
}

uint32_t WindowAnchorIsOurs(uint32_t anchor)
{
    if (anchor == DesktopAnchor)
        return 1;
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    WindowSegmentLock(s);
    AnchorEntry *a = AnchorOf(s, anchor);
    uint32_t ours = a && a->ProcessSlot == slot && a->ProcessGeneration == generation;
    WindowSegmentUnlock(s);
    return ours;
}

// A slot whose entry is free or belongs to a dead process, generation
// bumped; -1 when the table is full. With the lock held.
template <typename Entry> static int TakeSlot(Entry *table, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        Entry *e = &table[i];
        if (e->InUse && WindowProcessAlive(e->ProcessSlot, e->ProcessGeneration))
            continue;
        e->InUse = 0;
        e->Generation = NextGeneration(e->Generation);
        return int(i);
    }
    return -1;
}

HOST_API uint32_t WindowInitialize(uint32_t options)
{
    (void)options;
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    if (CurrentAnchor())
        return CurrentAnchor();
    WindowSegmentLock(s);
    int i = TakeSlot(s->Anchors, AnchorSlotCount);
    uint32_t anchor = 0;
    if (i >= 0) {
        AnchorEntry *a = &s->Anchors[i];
        a->ProcessSlot = slot;
        a->ProcessGeneration = generation;
        a->ThreadId = ThreadIdNow();
        a->Queue = 0;
        a->InUse = 1;
        anchor = (a->Generation << 16) | (AnchorHandleBase + uint32_t(i));
    }
    WindowSegmentUnlock(s);
    SetCurrentAnchor(anchor);
    return anchor;
}

// Frees a queue and wakes its waiter. With the lock held.
static void ReleaseQueue(QueueEntry *q)
{
    q->InUse = 0;
    q->Count = 0;
    q->WakeSequence.fetch_add(1);
    FutexWakeAll(&q->WakeSequence);
}

HOST_API uint32_t WindowTerminate(uint32_t anchor)
{
    if (anchor == 0 || anchor != CurrentAnchor())
        return 0;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    WindowSegmentLock(s);
    AnchorEntry *a = AnchorOf(s, anchor);
    if (a) {
        // A queue the thread left behind goes with its anchor.
        QueueEntry *q = QueueOf(s, a->Queue);
        if (q)
            ReleaseQueue(q);
        a->InUse = 0;
    }
    WindowSegmentUnlock(s);
    SetCurrentAnchor(0);
    return a != nullptr;
}

HOST_API uint32_t WindowQueryAnchor(uint32_t window)
{
    if (window == WindowDesktop || window == WindowObjectRoot)
        return DesktopAnchor;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    WindowSegmentLock(s);
    WindowEntry *w = WindowOf(s, window);
    uint32_t anchor = w && WindowProcessAlive(w->ProcessSlot, w->ProcessGeneration) ? w->Anchor : 0;
    WindowSegmentUnlock(s);
    return anchor;
}

// ---- Queues ---------------------------------------------------------------------------

HOST_API uint32_t WindowQueueCreate(uint32_t anchor, int32_t size)
{
    if (anchor == 0 || anchor != CurrentAnchor())
        return 0;
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    uint32_t queue = 0;
    WindowSegmentLock(s);
    AnchorEntry *a = AnchorOf(s, anchor);
    if (a && !QueueOf(s, a->Queue)) {   // one queue per thread
        int i = TakeSlot(s->Queues, QueueSlotCount);
        if (i >= 0) {
            QueueEntry *q = &s->Queues[i];
            q->ProcessSlot = slot;
            q->ProcessGeneration = generation;
            q->ThreadId = ThreadIdNow();
            q->Anchor = anchor;
            q->CapacityMessages = size <= 0 || uint32_t(size) > QueueCapacityMessages ? QueueCapacityMessages
                                                                                       : uint32_t(size);
            q->ExemptShutdown = 0;
            q->Head = 0;
            q->Count = 0;
            q->InUse = 1;
            queue = (q->Generation << 16) | (QueueHandleBase + uint32_t(i));
            a->Queue = queue;
        }
    }
    WindowSegmentUnlock(s);
    return queue;
}

// The queue of this thread named by `queue`, or null. With the lock held.
static QueueEntry *OurQueue(WindowSegment *s, uint32_t queue)
{
    QueueEntry *q = QueueOf(s, queue);
    if (!q || q->ThreadId != ThreadIdNow() || q->Anchor != CurrentAnchor())
        return nullptr;
    return q;
}

HOST_API uint32_t WindowQueueDestroy(uint32_t queue)
{
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    WindowSegmentLock(s);
    QueueEntry *q = OurQueue(s, queue);
    if (q) {
        AnchorEntry *a = AnchorOf(s, q->Anchor);
        if (a)
            a->Queue = 0;
        ReleaseQueue(q);
    }
    WindowSegmentUnlock(s);
    return q != nullptr;
}

// There is no system shutdown that would post quit to queues, so the flag is
// only recorded.
HOST_API uint32_t WindowQueueExemptShutdown(uint32_t queue, uint32_t exempt)
{
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    WindowSegmentLock(s);
    QueueEntry *q = OurQueue(s, queue);
    if (q)
        q->ExemptShutdown = exempt != 0;
    WindowSegmentUnlock(s);
    return q != nullptr;
}

// Removes message `position` (0 = oldest) and closes the gap, keeping order.
static void RemoveMessage(QueueEntry *q, uint32_t position)
{
    uint32_t capacity = q->CapacityMessages;
    if (position == 0) {
        q->Head = (q->Head + 1) % capacity;
    } else {
        for (uint32_t i = position; i + 1 < q->Count; i++)
            q->Messages[(q->Head + i) % capacity] = q->Messages[(q->Head + i + 1) % capacity];
    }
    q->Count--;
}

// Makes the queue's fields safe to index after a holder died mid-update.
static void ClampQueue(QueueEntry *q)
{
    if (q->CapacityMessages == 0 || q->CapacityMessages > QueueCapacityMessages)
        q->CapacityMessages = QueueCapacityMessages;
    if (q->Head >= q->CapacityMessages)
        q->Head = 0;
    if (q->Count > q->CapacityMessages)
        q->Count = q->CapacityMessages;
}

static uint32_t MessageMatches(const QueueMessage *m, uint32_t window, uint32_t first, uint32_t last)
{
    if (m->Message == MessageQuit)   // quit ends a loop whatever its filter
        return 1;
    if (window != 0 && m->Window != window)
        return 0;
    if ((first != 0 || last != 0) && (m->Message < first || m->Message > last))
        return 0;
    return 1;
}

HOST_API uint32_t WindowGetMessage(uint32_t anchor, QueueMessage *message, uint32_t window, uint32_t first,
                                   uint32_t last)
{
    if (message)
        memset(message, 0, sizeof *message);
    if (!message || anchor == 0 || anchor != CurrentAnchor())
        return 0;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    for (;;) {
        WindowSegmentLock(s);
        AnchorEntry *a = AnchorOf(s, anchor);
        QueueEntry *q = a ? OurQueue(s, a->Queue) : nullptr;
        if (!q) {   // no queue, or it was destroyed while we waited
            WindowSegmentUnlock(s);
            return 0;
        }
        ClampQueue(q);
        for (uint32_t i = 0; i < q->Count; i++) {
            QueueMessage *m = &q->Messages[(q->Head + i) % q->CapacityMessages];
            if (MessageMatches(m, window, first, last)) {
                *message = *m;
                RemoveMessage(q, i);
                q->WakeSequence.fetch_add(1);
                WindowSegmentUnlock(s);
                return message->Message == MessageQuit ? 0 : 1;
            }
        }
        // The sequence is read under the lock and every post bumps it under
        // the lock, so a post after this point makes the wait return at once.
        uint32_t sequence = q->WakeSequence.load();
        std::atomic<uint32_t> *word = &q->WakeSequence;
        WindowSegmentUnlock(s);
        FutexWait(word, sequence);
    }
}

HOST_API uint32_t WindowPostMessage(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2)
{
    WindowSegment *s = WindowSegmentGet();
    if (!s || window == 0)
        return 0;
    uint32_t posted = 0;
    WindowSegmentLock(s);
    WindowEntry *w = WindowOf(s, window);
    QueueEntry *q = w ? QueueOf(s, w->Queue) : nullptr;
    if (q && WindowProcessAlive(w->ProcessSlot, w->ProcessGeneration)) {
        ClampQueue(q);
        if (q->Count < q->CapacityMessages) {
            QueueMessage *m = &q->Messages[(q->Head + q->Count) % q->CapacityMessages];
            m->Window = window;
            m->Message = message;
            m->Param1 = param1;
            m->Param2 = param2;
            m->TimeMs = MonotonicMs();
            q->Count++;
            q->WakeSequence.fetch_add(1);
            FutexWakeAll(&q->WakeSequence);
            posted = 1;
        }
    }
    WindowSegmentUnlock(s);
    return posted;
}

// ---- Classes (per process) ----------------------------------------------------------

struct WindowClass {
    char Name[WindowNameBytes];   // "" = free slot
    WindowProc Proc;
    uint32_t Style;
    uint32_t WindowWordBytes;
};

static pthread_mutex_t ClassMutex = PTHREAD_MUTEX_INITIALIZER;
static WindowClass Classes[ClassSlotCount];   // guarded by ClassMutex

static WindowProc ClassProc(const char *name)
{
    WindowProc proc = nullptr;
    pthread_mutex_lock(&ClassMutex);
    for (uint32_t i = 0; i < ClassSlotCount; i++)
        if (Classes[i].Name[0] && strcmp(Classes[i].Name, name) == 0)
            proc = Classes[i].Proc;
    pthread_mutex_unlock(&ClassMutex);
    return proc;
}

static uint32_t ClassNameIsValid(const char *name)
{
    return name && name[0] && strnlen(name, WindowNameBytes) < WindowNameBytes;
}

HOST_API uint32_t WindowClassRegister(uint32_t anchor, const char *className, WindowProc proc, uint32_t classStyle,
                                      uint32_t windowWordBytes)
{
    if (!proc || !ClassNameIsValid(className) || !WindowAnchorIsOurs(anchor))
        return 0;
    uint32_t registered = 0;
    pthread_mutex_lock(&ClassMutex);
    int target = -1;
    for (uint32_t i = 0; i < ClassSlotCount; i++) {
        if (Classes[i].Name[0] && strcmp(Classes[i].Name, className) == 0) {
            target = int(i);   // registering again replaces the procedure
            break;
        }
        if (!Classes[i].Name[0] && target < 0)
            target = int(i);
    }
    if (target >= 0) {
        WindowClass *c = &Classes[target];
        memcpy(c->Name, className, strlen(className) + 1);
        c->Proc = proc;
        c->Style = classStyle;
        c->WindowWordBytes = windowWordBytes;
        registered = 1;
    }
    pthread_mutex_unlock(&ClassMutex);
    return registered;
}

// ---- Windows --------------------------------------------------------------------------

HOST_API uint32_t WindowCreate(uint32_t parent, const char *className, const char *text, uint32_t style, int32_t x,
                               int32_t y, int32_t cx, int32_t cy, uint32_t owner, uint32_t placement, uint32_t id,
                               const void *controlData, const void *presentationParams)
{
    (void)text, (void)x, (void)y, (void)cx, (void)cy, (void)placement, (void)controlData, (void)presentationParams;
    if (!ClassNameIsValid(className) || !ClassProc(className) || CurrentAnchor() == 0)
        return 0;
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    uint32_t window = 0;
    WindowSegmentLock(s);
    AnchorEntry *a = AnchorOf(s, CurrentAnchor());
    QueueEntry *q = a ? OurQueue(s, a->Queue) : nullptr;
    int validParent = parent == WindowDesktop || parent == WindowObjectRoot || WindowOf(s, parent);
    int i = q && validParent ? TakeSlot(s->Windows, WindowSlotCount) : -1;
    if (i >= 0) {
        WindowEntry *w = &s->Windows[i];
        w->ProcessSlot = slot;
        w->ProcessGeneration = generation;
        w->ThreadId = ThreadIdNow();
        w->Anchor = CurrentAnchor();
        w->Queue = a->Queue;
        w->Parent = parent;
        w->Owner = owner;
        w->Id = id;
        w->Style = style;
        memcpy(w->ClassName, className, strlen(className) + 1);
        w->InUse = 1;
        window = (w->Generation << 16) | (WindowHandleBase + uint32_t(i));
    }
    WindowSegmentUnlock(s);
    return window;
}

HOST_API uint32_t WindowDestroy(uint32_t window)
{
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    uint32_t destroyed = 0;
    WindowSegmentLock(s);
    WindowEntry *w = WindowOf(s, window);
    if (w && w->ProcessSlot == slot && w->ProcessGeneration == generation) {
        // Messages still queued for it would reach a window that is gone.
        QueueEntry *q = QueueOf(s, w->Queue);
        if (q) {
            ClampQueue(q);
            for (uint32_t i = q->Count; i-- > 0;)
                if (q->Messages[(q->Head + i) % q->CapacityMessages].Window == window)
                    RemoveMessage(q, i);
        }
        w->InUse = 0;
        destroyed = 1;
    }
    WindowSegmentUnlock(s);
    return destroyed;
}

HOST_API uint32_t WindowDispatchMessage(uint32_t anchor, const QueueMessage *message)
{
    (void)anchor;
    if (!message || message->Message == MessageQuit)   // quit is never dispatched
        return 0;
    WindowSegment *s = WindowSegmentGet();
    uint32_t slot, generation;
    if (!s || !WindowThisProcess(&slot, &generation))
        return 0;
    char className[WindowNameBytes] = "";
    WindowSegmentLock(s);
    WindowEntry *w = WindowOf(s, message->Window);
    if (w && w->ProcessSlot == slot && w->ProcessGeneration == generation)
        memcpy(className, w->ClassName, sizeof className);
    WindowSegmentUnlock(s);
    className[WindowNameBytes - 1] = 0;
    WindowProc proc = className[0] ? ClassProc(className) : nullptr;
    if (!proc)
        return 0;
    // Called without any lock: the procedure may post, create or destroy.
    return proc(message->Window, message->Message, message->Param1, message->Param2);
}

HOST_API uint32_t WindowDefaultProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2)
{
    (void)window, (void)message, (void)param1, (void)param2;
    return 0;
}
