// SPDX-License-Identifier: MIT
// Kernel objects on Linux: the session's object table with its event
// semaphores and mutexes, named by 32-bit handles valid in every process that
// opened them. Threads, the process, memory and the environment live in their
// own files.
//
// A handle is kind (2 bits), slot index (10 bits) and the slot's generation
// (20 bits), so a handle that was never made, is closed, or names another
// kind fails the lookup instead of reaching some other object. Each slot
// lists the processes (process slot and generation) that have it open with
// their open counts; a slot is freed once every opener closed it or died.
//
// Events are a futex word plus a waiter count, never process-shared
// condition variables (a killed waiter would leave those broken).
//
// Mutexes hand over in arrival order. A plain lock lets the unlocking thread
// take it straight back before the waiter it woke has run (barging), so a
// busy raiser could starve the others. So mutexes are robust,
// process-shared, recursive, priority-inheriting pthread mutexes: for a
// priority-inheriting futex the kernel gives the lock straight to its first
// waiter at unlock (in arrival order among ordinary threads) and never lets
// the unlocker keep it; a dead holder's lock goes to that waiter with the
// owner-died mark, and a dead waiter simply leaves the queue.
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "platform/kernel/session_private.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// ---- The shared table ---------------------------------------------------------------

enum : uint32_t {
    ObjectSlotLimit = 1024,
    OpenerLimit = 32,
    ObjectTableMagic = 0x4F424A54,
    ObjectTableLayout = 2,
    KindEvent = 1,
    KindMutex = 2,
    HandleKindShift = 30,
    HandleIndexShift = 20,
    HandleGenerationMask = 0xFFFFF,
};

// One process that has the object open. Guarded by the table lock.
struct ObjectOpener {
    std::atomic<uint32_t> ProcessSlotPlusOne;   // 0 = entry unused
    std::atomic<uint32_t> ProcessGeneration;
    std::atomic<uint32_t> OpenCount;            // opens by that process not yet closed
};

// Generation and Kind are written under the table lock and read without it
// by every lookup; Kind is stored last (release) when an object is made, so
// a lookup that sees it sees the object ready. EventWord and EventWaiters
// are touched without the lock by post, reset and wait. Mutex is used by its
// own calls; it is initialised under the table lock before Kind is stored.
struct ObjectSlot {
    std::atomic<uint32_t> Generation;    // 1..HandleGenerationMask once used
    std::atomic<uint32_t> Kind;          // 0 free, KindEvent, KindMutex
    std::atomic<uint32_t> EventWord;     // futex word: 0 reset, 1 posted
    std::atomic<uint32_t> EventWaiters;  // threads in or entering a futex wait
    pthread_mutex_t Mutex;
    ObjectOpener Openers[OpenerLimit];
};

struct ObjectTable {
    uint32_t Magic;               // ObjectTableMagic; fixed at creation
    uint32_t LayoutVersion;       // ObjectTableLayout; fixed at creation
    pthread_mutex_t TableLock;    // robust, process-shared; guards slot allocation and openers
    std::atomic<uint32_t> NextSlot;   // where the next free-slot search starts (spreads reuse)
    ObjectSlot Slots[ObjectSlotLimit];
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "shared words are plain lock-free 32-bit atomics");
static_assert(offsetof(ObjectSlot, EventWord) == 8, "event word layout");
static_assert(sizeof(ObjectOpener) == 12, "opener layout");
static_assert(offsetof(ObjectTable, Slots) % 8 == 0, "slot alignment");

static void InitialiseObjectTable(void *address, uint32_t)
{
    ObjectTable *table = static_cast<ObjectTable *>(address);
    table->Magic = ObjectTableMagic;
    table->LayoutVersion = ObjectTableLayout;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&table->TableLock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// ---- Binding to the current session ---------------------------------------------------
// The table is mapped once per session. Tests switch sessions by changing the
// environment, so each call compares the session path with the bound one; a
// binding, once published, is never freed or unmapped (a thread may still
// use it), so the lookup needs no lock.

struct TableBinding {
    std::atomic<uint32_t> Epoch;   // the binding epoch in which Path was last confirmed
    char Path[4096];
    ObjectTable *Table;
    uint32_t Segment;         // let go (a private copy stays) once another session binds
    TableBinding *Previous;   // older bindings stay reachable, never freed
};

static std::atomic<TableBinding *> CurrentBinding{nullptr};
static pthread_mutex_t BindLock = PTHREAD_MUTEX_INITIALIZER;

// The current session's table, mapping it at first use; null with `*rc` set
// when the session is refused.
static ObjectTable *BoundTable(uint32_t *rc)
{
    if (SessionIsLeaving()) {
        *rc = HostErrorSession;
        return nullptr;
    }
    uint32_t epoch = SessionBindingEpoch();
    TableBinding *binding = CurrentBinding.load(std::memory_order_acquire);
    if (binding && binding->Epoch.load(std::memory_order_acquire) == epoch)
        return binding->Table;
    char path[4096];
    if (!SessionRuntimePath(path, sizeof path)) {
        *rc = HostErrorSession;
        return nullptr;
    }
    if (binding && strcmp(binding->Path, path) == 0) {
        binding->Epoch.store(epoch, std::memory_order_release);
        return binding->Table;
    }

    pthread_mutex_lock(&BindLock);
    binding = CurrentBinding.load(std::memory_order_acquire);
    if (binding && strcmp(binding->Path, path) == 0) {
        binding->Epoch.store(epoch, std::memory_order_release);
        pthread_mutex_unlock(&BindLock);
        return binding->Table;
    }
    ObjectTable *table = nullptr;
    void *address;
    uint32_t segment, fresh;
    *rc = SegmentMapWith("objects", sizeof(ObjectTable), nullptr, InitialiseObjectTable, &address, &segment, &fresh);
    if (*rc == HostOk) {
        table = static_cast<ObjectTable *>(address);
        TableBinding *next = static_cast<TableBinding *>(calloc(1, sizeof(TableBinding)));
        if (table->Magic != ObjectTableMagic || table->LayoutVersion != ObjectTableLayout) {
            SessionSetError("object table of the session has an unknown layout");
            *rc = HostErrorSession;
        } else if (!next) {
            *rc = HostErrorNotEnoughMemory;
        }
        if (*rc != HostOk) {
            free(next);
            SegmentUnmap(segment);
            table = nullptr;
        } else {
            memcpy(next->Path, path, sizeof next->Path);
            next->Epoch.store(epoch);
            next->Table = table;
            next->Segment = segment;
            next->Previous = binding;
            CurrentBinding.store(next, std::memory_order_release);
            // The session left: its table is no longer ours to hold.
            if (binding && binding->Segment) {
                SegmentLetGo(binding->Segment);
                binding->Segment = 0;
            }
        }
    }
    pthread_mutex_unlock(&BindLock);
    return table;
}

// The table lock; a holder that died leaves at worst an opener entry half
// written, which the sweeps put right, so the lock is simply made consistent.
static void LockTable(ObjectTable *table)
{
    if (pthread_mutex_lock(&table->TableLock) == EOWNERDEAD)
        pthread_mutex_consistent(&table->TableLock);
}

static void UnlockTable(ObjectTable *table) { pthread_mutex_unlock(&table->TableLock); }

// ---- Handles --------------------------------------------------------------------------

static uint32_t MakeHandle(uint32_t kind, uint32_t index, uint32_t generation)
{
    return (kind << HandleKindShift) | (index << HandleIndexShift) | generation;
}

// Truth value: `slot` is in use as `kind` under `generation`.
static int SlotMatches(const ObjectSlot *slot, uint32_t kind, uint32_t generation)
{
    return slot->Kind.load(std::memory_order_acquire) == kind &&
           slot->Generation.load(std::memory_order_acquire) == generation;
}

// The slot `handle` names if it is a live object of `kind`, else null with
// `*rc` set (HostErrorInvalidHandle, or the session's failure).
static ObjectSlot *LookUp(uint32_t handle, uint32_t kind, ObjectTable **tableOut, uint32_t *rc)
{
    uint32_t index = (handle >> HandleIndexShift) & (ObjectSlotLimit - 1);
    uint32_t generation = handle & HandleGenerationMask;
    *rc = HostErrorInvalidHandle;
    if ((handle >> HandleKindShift) != kind || generation == 0)
        return nullptr;
    ObjectTable *table = BoundTable(rc);
    if (!table)
        return nullptr;
    ObjectSlot *slot = &table->Slots[index];
    if (!SlotMatches(slot, kind, generation)) {
        *rc = HostErrorInvalidHandle;
        return nullptr;
    }
    if (tableOut)
        *tableOut = table;
    *rc = HostOk;
    return slot;
}

// ---- Futex ------------------------------------------------------------------------------
// Shared futexes (no FUTEX_PRIVATE_FLAG): the words live in a segment mapped
// by several processes.

static long FutexWake(std::atomic<uint32_t> *word)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while `*word == expected`, until the absolute CLOCK_MONOTONIC
// `deadline` (null = none). 0, or -1 with errno (ETIMEDOUT, EINTR, EAGAIN).
static long FutexWaitUntil(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

static void DeadlineAfter(int32_t timeoutMs, timespec *deadline)
{
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += timeoutMs / 1000;
    deadline->tv_nsec += long(timeoutMs % 1000) * 1000000;
    if (deadline->tv_nsec >= 1000000000) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000;
    }
}

// ---- Openers and reclaiming --------------------------------------------------------------

// Frees `slot` (table lock held): stale handles stop matching at once, and
// any waiter still in a futex wait is woken to find its handle gone.
static void FreeSlot(ObjectSlot *slot)
{
    uint32_t kind = slot->Kind.load();
    slot->Kind.store(0, std::memory_order_release);
    if (kind == KindEvent && slot->EventWaiters.load() != 0)
        FutexWake(&slot->EventWord);
    for (ObjectOpener &opener : slot->Openers) {
        opener.ProcessSlotPlusOne.store(0);
        opener.OpenCount.store(0);
    }
}

// Drops the openers of `slot` that died; frees the slot when none is left.
// Returns the number of live openers. Table lock held.
static uint32_t SweepSlot(ObjectSlot *slot)
{
    uint32_t live = 0;
    for (ObjectOpener &opener : slot->Openers) {
        uint32_t plusOne = opener.ProcessSlotPlusOne.load();
        if (plusOne == 0)
            continue;
        if (SessionProcessAlive(plusOne - 1, opener.ProcessGeneration.load())) {
            live++;
        } else {
            opener.ProcessSlotPlusOne.store(0);
            opener.OpenCount.store(0);
        }
    }
    if (live == 0)
        FreeSlot(slot);
    return live;
}

static ObjectOpener *FindOpener(ObjectSlot *slot, uint32_t processSlot, uint32_t processGeneration)
{
    for (ObjectOpener &opener : slot->Openers)
        if (opener.ProcessSlotPlusOne.load() == processSlot + 1 &&
            opener.ProcessGeneration.load() == processGeneration)
            return &opener;
    return nullptr;
}

static ObjectOpener *FreeOpener(ObjectSlot *slot)
{
    for (ObjectOpener &opener : slot->Openers)
        if (opener.ProcessSlotPlusOne.load() == 0)
            return &opener;
    return nullptr;
}

// A free slot for a new object (table lock held), sweeping the dead when the
// table looks full; null when it really is.
static uint32_t FindFreeSlot(ObjectTable *table, uint32_t *index)
{
    for (int pass = 0; pass < 2; pass++) {
        uint32_t start = table->NextSlot.load();
        for (uint32_t i = 0; i < ObjectSlotLimit; i++) {
            uint32_t candidate = (start + i) % ObjectSlotLimit;
            if (table->Slots[candidate].Kind.load() == 0) {
                table->NextSlot.store((candidate + 1) % ObjectSlotLimit);
                *index = candidate;
                return 1;
            }
        }
        if (pass == 0)
            for (ObjectSlot &slot : table->Slots)
                if (slot.Kind.load() != 0)
                    SweepSlot(&slot);
    }
    return 0;
}

// Makes an object of `kind`, opened once by this process. For a mutex,
// `owned` makes the calling thread its owner before anyone can see it.
static uint32_t CreateObject(uint32_t kind, uint32_t attributes, uint32_t initial, uint32_t *handle)
{
    if (!handle || (attributes & ~uint32_t(SemaphoreShared)) != 0)
        return HostErrorInvalidParameter;
    *handle = 0;
    uint32_t processSlot, processGeneration;
    uint32_t rc = SessionProcessSlot(&processSlot, &processGeneration);
    if (rc != HostOk)
        return HostErrorSession;
    ObjectTable *table = BoundTable(&rc);
    if (!table)
        return rc;

    LockTable(table);
    uint32_t index;
    if (!FindFreeSlot(table, &index)) {
        UnlockTable(table);
        return HostErrorTooManyObjects;
    }
    ObjectSlot *slot = &table->Slots[index];
    uint32_t generation = slot->Generation.load() % HandleGenerationMask + 1;
    slot->Generation.store(generation);
    for (ObjectOpener &opener : slot->Openers) {
        opener.ProcessSlotPlusOne.store(0);
        opener.OpenCount.store(0);
    }
    slot->Openers[0].ProcessGeneration.store(processGeneration);
    slot->Openers[0].OpenCount.store(1);
    slot->Openers[0].ProcessSlotPlusOne.store(processSlot + 1);
    if (kind == KindEvent) {
        slot->EventWaiters.store(0);
        slot->EventWord.store(initial ? 1 : 0);
    } else {
        pthread_mutexattr_t mutexAttributes;
        pthread_mutexattr_init(&mutexAttributes);
        pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_setprotocol(&mutexAttributes, PTHREAD_PRIO_INHERIT);
        pthread_mutexattr_settype(&mutexAttributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&slot->Mutex, &mutexAttributes);
        pthread_mutexattr_destroy(&mutexAttributes);
        if (initial)
            pthread_mutex_lock(&slot->Mutex);
    }
    slot->Kind.store(kind, std::memory_order_release);
    UnlockTable(table);
    *handle = MakeHandle(kind, index, generation);
    return HostOk;
}

static uint32_t OpenObject(uint32_t handle, uint32_t kind)
{
    uint32_t rc;
    ObjectTable *table;
    ObjectSlot *slot = LookUp(handle, kind, &table, &rc);
    if (!slot)
        return rc;
    uint32_t processSlot, processGeneration;
    if (SessionProcessSlot(&processSlot, &processGeneration) != HostOk)
        return HostErrorSession;

    LockTable(table);
    rc = HostOk;
    if (!SlotMatches(slot, kind, handle & HandleGenerationMask)) {
        rc = HostErrorInvalidHandle;
    } else if (ObjectOpener *mine = FindOpener(slot, processSlot, processGeneration)) {
        if (mine->OpenCount.load() == UINT32_MAX)
            rc = HostErrorTooManyObjects;
        else
            mine->OpenCount.fetch_add(1);
    } else {
        // Sweep first: an object whose openers all died is gone, and an open
        // must not bring it back.
        SweepSlot(slot);
        ObjectOpener *entry = FreeOpener(slot);
        if (!SlotMatches(slot, kind, handle & HandleGenerationMask)) {
            rc = HostErrorInvalidHandle;   // every opener was dead: the object went
        } else if (!entry) {
            rc = HostErrorTooManyObjects;
        } else {
            entry->ProcessGeneration.store(processGeneration);
            entry->OpenCount.store(1);
            entry->ProcessSlotPlusOne.store(processSlot + 1);
        }
    }
    UnlockTable(table);
    return rc;
}

static uint32_t CloseObject(uint32_t handle, uint32_t kind)
{
    uint32_t rc;
    ObjectTable *table;
    ObjectSlot *slot = LookUp(handle, kind, &table, &rc);
    if (!slot)
        return rc;
    uint32_t processSlot, processGeneration;
    if (SessionProcessSlot(&processSlot, &processGeneration) != HostOk)
        return HostErrorSession;

    LockTable(table);
    ObjectOpener *mine = nullptr;
    if (SlotMatches(slot, kind, handle & HandleGenerationMask))
        mine = FindOpener(slot, processSlot, processGeneration);
    if (!mine) {
        rc = HostErrorInvalidHandle;   // not open in this process
    } else {
        if (mine->OpenCount.fetch_sub(1) == 1)
            mine->ProcessSlotPlusOne.store(0);
        SweepSlot(slot);
        rc = HostOk;
    }
    UnlockTable(table);
    return rc;
}

// ---- Events ---------------------------------------------------------------------------------

HOST_API uint32_t EventCreate(uint32_t *event, uint32_t attributes, uint32_t posted)
{
    return CreateObject(KindEvent, attributes, posted, event);
}

HOST_API uint32_t EventOpen(uint32_t event) { return OpenObject(event, KindEvent); }
HOST_API uint32_t EventClose(uint32_t event) { return CloseObject(event, KindEvent); }

HOST_API uint32_t EventPost(uint32_t event)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(event, KindEvent, nullptr, &rc);
    if (!slot)
        return rc;
    // Store, then look for waiters; a waiter counts itself, then looks at
    // the word. Both sequentially consistent, so one of the two sees the other.
    slot->EventWord.store(1, std::memory_order_seq_cst);
    if (slot->EventWaiters.load(std::memory_order_seq_cst) != 0)
        FutexWake(&slot->EventWord);
    return HostOk;
}

HOST_API uint32_t EventReset(uint32_t event)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(event, KindEvent, nullptr, &rc);
    if (!slot)
        return rc;
    slot->EventWord.store(0, std::memory_order_release);
    return HostOk;
}

// A negative time-out other than -1 is taken as "no limit" too: callers pass
// the all-ones word for an indefinite wait.
HOST_API uint32_t EventWait(uint32_t event, int32_t timeoutMs)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(event, KindEvent, nullptr, &rc);
    if (!slot)
        return rc;
    if (slot->EventWord.load(std::memory_order_acquire) != 0)
        return HostOk;
    if (timeoutMs == 0)
        return HostErrorTimeout;
    timespec deadline;
    if (timeoutMs > 0)
        DeadlineAfter(timeoutMs, &deadline);
    uint32_t generation = event & HandleGenerationMask;
    for (;;) {
        slot->EventWaiters.fetch_add(1, std::memory_order_seq_cst);
        long r = 0;
        int error = 0;
        if (slot->EventWord.load(std::memory_order_seq_cst) == 0) {
            r = FutexWaitUntil(&slot->EventWord, 0, timeoutMs > 0 ? &deadline : nullptr);
            error = r != 0 ? errno : 0;
        }
        slot->EventWaiters.fetch_sub(1, std::memory_order_seq_cst);
        if (slot->EventWord.load(std::memory_order_acquire) != 0)
            return HostOk;
        if (!SlotMatches(slot, KindEvent, generation))
            return HostErrorInvalidHandle;
        if (r != 0 && error == ETIMEDOUT)
            return HostErrorTimeout;
        // Woken by a post that a reset already undid, by a signal (EINTR), or
        // the word changed before the sleep (EAGAIN): wait on.
    }
}

// ---- Mutexes ----------------------------------------------------------------------------------

HOST_API uint32_t MutexCreate(uint32_t *mutex, uint32_t attributes, uint32_t owned)
{
    return CreateObject(KindMutex, attributes, owned, mutex);
}

HOST_API uint32_t MutexOpen(uint32_t mutex) { return OpenObject(mutex, KindMutex); }
HOST_API uint32_t MutexClose(uint32_t mutex) { return CloseObject(mutex, KindMutex); }

// Locks `mutex` by `deadline` (null = no limit). ThreadSanitizer does not
// intercept pthread_mutex_clocklock, and its pthread_mutex_timedlock loses a
// lock taken with EOWNERDEAD, so under it the wait polls with trylock, which
// it follows. Returns what the pthread call returned.
static int LockBy(pthread_mutex_t *mutex, const timespec *deadline)
{
    if (!deadline)
        return pthread_mutex_lock(mutex);
#if defined(__SANITIZE_THREAD__)
    for (;;) {
        int r = pthread_mutex_trylock(mutex);
        if (r != EBUSY)
            return r;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return ETIMEDOUT;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
#else
    int r;
    do
        r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
    while (r == EINTR);
    return r;
#endif
}

// Truth value: `r` from a lock call means the lock is now the caller's. A
// dead holder's lock is made consistent: what it guarded is the caller's to
// check, as after any crash.
static int Took(pthread_mutex_t *mutex, int r)
{
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(mutex);
    return r == 0 || r == EOWNERDEAD;
}

static uint32_t LockWord(pthread_mutex_t *mutex)
{
    return __atomic_load_n(reinterpret_cast<uint32_t *>(&mutex->__data.__lock), __ATOMIC_ACQUIRE);
}

// The lock word of a robust mutex holds the owner's thread id; asking it
// first keeps a non-owner's unlock away from the mutex (and from TSan, which
// would report it as a fault of ours).
static int OwnsMutex(pthread_mutex_t *mutex) { return (LockWord(mutex) & FUTEX_TID_MASK) == ThreadCurrentId(); }

HOST_API uint32_t MutexLock(uint32_t mutex, int32_t timeoutMs)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(mutex, KindMutex, nullptr, &rc);
    if (!slot)
        return rc;
    int r;
    if (timeoutMs == 0) {
        r = pthread_mutex_trylock(&slot->Mutex);
    } else {
        timespec deadline;
        if (timeoutMs > 0)
            DeadlineAfter(timeoutMs, &deadline);
        r = LockBy(&slot->Mutex, timeoutMs > 0 ? &deadline : nullptr);
    }
    if (Took(&slot->Mutex, r))
        return HostOk;
    switch (r) {
    case EBUSY:
    case ETIMEDOUT:
        return HostErrorTimeout;
    case EAGAIN:
        return HostErrorTooManyObjects;   // recursion count exhausted
    default:
        return HostErrorInvalidHandle;
    }
}

HOST_API uint32_t MutexUnlock(uint32_t mutex)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(mutex, KindMutex, nullptr, &rc);
    if (!slot)
        return rc;
    if (!OwnsMutex(&slot->Mutex))
        return HostErrorNotOwner;
    int r = pthread_mutex_unlock(&slot->Mutex);
    if (r == EPERM)
        return HostErrorNotOwner;
    return r == 0 ? HostOk : HostErrorInvalidHandle;
}
