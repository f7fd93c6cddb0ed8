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
// Mutexes hand over in arrival order and work the same whatever PID
// namespace each user is in, on any kernel: they are ticket locks of our own
// on futex words, not pthread mutexes (a priority-inheriting futex holds
// the owner's thread id, which the kernel reads in the waiter's namespace;
// a timed lock on one fails at once below Linux 5.14). A locker draws a
// ticket and waits until the mutex serves it, so an unlocking thread cannot
// take the mutex straight back ahead of those already waiting. Owners are
// named by their session process slot and generation, which mean the same
// in every namespace; a waiter that finds the ticket being served held by a
// dead process, or left by a waiter that died or gave up, moves the mutex on
// to the next ticket. A thread that ends holding a mutex is seen as dead by
// the other threads of its process; other processes see only the end of a
// process (the service never ends a thread that holds one). Uncontended, a lock and an unlock are one atomic step
// each and no system call.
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
    ObjectTableLayout = 3,
    TicketEntryCount = 64,       // lockers a mutex names at once (holder and waiters); at most that many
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
// Who drew a ticket of a mutex: the ticket and the drawer's process slot
// (plus one; 0 = gave the ticket up) in one word, its generation beside it.
// Written by the drawer only, the generation first.
struct TicketEntry {
    std::atomic<uint64_t> TicketAndSlot;   // ticket << 32 | process slot + 1
    std::atomic<uint32_t> Generation;
    uint32_t Reserved;
};

// A mutex: tickets are drawn from NextTicket; the one equal to Serving holds
// it. Serving is the futex word waiters sleep on. Owner (the ticket held and
// the holder's thread id, in its own namespace) and Depth (recursive locks
// beyond the first) are written by the holder only; a thread is the owner
// when the entry of the ticket served names its process and Owner names
// that ticket and its id (an Owner of an earlier ticket means nothing).
struct TicketMutex {
    std::atomic<uint32_t> NextTicket;
    std::atomic<uint32_t> Serving;
    std::atomic<uint64_t> Owner;         // ticket << 32 | thread id
    std::atomic<uint32_t> Depth;
    std::atomic<uint32_t> Waiters;       // threads in or entering a futex wait on Serving
    TicketEntry Entries[TicketEntryCount];   // by ticket % TicketEntryCount
};

struct ObjectSlot {
    std::atomic<uint32_t> Generation;    // 1..HandleGenerationMask once used
    std::atomic<uint32_t> Kind;          // 0 free, KindEvent, KindMutex
    std::atomic<uint32_t> EventWord;     // futex word: 0 reset, 1 posted
    std::atomic<uint32_t> EventWaiters;  // threads in or entering a futex wait
    TicketMutex Mutex;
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
static_assert(sizeof(TicketEntry) == 16 && offsetof(TicketMutex, Entries) == 24 &&
                  offsetof(TicketMutex, Owner) == 8 && std::atomic<uint64_t>::is_always_lock_free,
              "ticket mutex layout");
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

// A ticket's waiter sleeps on its own bit of the served word, so that a
// move wakes the one waiter it serves, not the whole line (the others look
// again at their check slice). Tickets 32 apart share a bit.
static uint32_t TicketBit(uint32_t ticket) { return 1u << (ticket % 32); }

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
        TicketMutex *m = &slot->Mutex;
        for (TicketEntry &entry : m->Entries) {
            entry.TicketAndSlot.store(0);
            entry.Generation.store(0);
        }
        m->Depth.store(0);
        m->Waiters.store(0);
        m->Owner.store(0);
        // Created owned: ticket 0 is ours and served.
        m->Serving.store(0);
        m->NextTicket.store(initial ? 1 : 0);
        if (initial) {
            m->Entries[0].Generation.store(processGeneration);
            m->Entries[0].TicketAndSlot.store(uint64_t(processSlot + 1));
            m->Owner.store(ThreadCurrentId());
        }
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

// ---- Ticket mutexes ---------------------------------------------------------------

enum : int32_t { MutexCheckSliceMs = 20 };   // how often a waiter looks for a dead or gone holder

static uint64_t EntryWord(uint32_t ticket, uint32_t processSlot)
{
    return uint64_t(ticket) << 32 | (processSlot + 1);
}

// Truth value: `entry` names `ticket` drawn by process (slot, generation).
static int EntryIs(const TicketEntry *entry, uint32_t ticket, uint32_t processSlot, uint32_t processGeneration)
{
    return entry->TicketAndSlot.load(std::memory_order_acquire) == EntryWord(ticket, processSlot) &&
           entry->Generation.load(std::memory_order_acquire) == processGeneration;
}

// Moves the mutex from ticket `from` to the next one, unless someone did
// already, and wakes its waiter, and the one after it, who is now next in
// line and looks for its turn instead of sleeping.
static void MoveOn(TicketMutex *m, uint32_t from)
{
    if (m->Serving.compare_exchange_strong(from, from + 1, std::memory_order_acq_rel) &&
        m->Waiters.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m->Serving), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
                TicketBit(from + 1) | TicketBit(from + 2));
}

// Truth value: the ticket now served can never be used: its drawer died
// (before or after it was served), gave it up, or never said who it is
// (killed between its draw and its entry, or its entry overwritten by a
// drawer TicketEntryCount tickets later) for longer than `unnamedSinceNs` allows.
static int ServedTicketIsLost(TicketMutex *m, uint32_t serving, int64_t *unnamedSinceNs)
{
    TicketEntry *entry = &m->Entries[serving % TicketEntryCount];
    uint64_t word = entry->TicketAndSlot.load(std::memory_order_acquire);
    uint32_t generation = entry->Generation.load(std::memory_order_acquire);
    if (uint32_t(word >> 32) != serving || m->Serving.load() != serving) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t nowNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (*unnamedSinceNs == 0) {
            *unnamedSinceNs = nowNs;
            return 0;
        }
        return nowNs - *unnamedSinceNs > int64_t(MutexCheckSliceMs) * 5 * 1000000;
    }
    *unnamedSinceNs = 0;
    uint32_t slotPlusOne = uint32_t(word & 0xFFFFFFFF);
    if (slotPlusOne == 0)
        return 1;   // given up
    uint32_t ownSlot, ownGeneration, pid;
    if (SessionProcessSlot(&ownSlot, &ownGeneration) == HostOk && ownSlot == slotPlusOne - 1 &&
        ownGeneration == generation) {
        // A holder of this process: its thread id is one of ours, so a
        // thread that ended holding the mutex is seen too.
        uint64_t owner = m->Owner.load(std::memory_order_acquire);
        uint32_t thread = uint32_t(owner & 0xFFFFFFFF);
        return uint32_t(owner >> 32) == serving && thread != 0 && ProcessId(&pid) == HostOk &&
               syscall(SYS_tgkill, pid, thread, 0) != 0 && errno == ESRCH && m->Serving.load() == serving;
    }
    return !SessionProcessAlive(slotPlusOne - 1, generation);
}

// How long the next waiter in line looks for the mutex to move before it
// sleeps.
static const int64_t TicketLookNs = 100 * 1000;

struct TicketLook {
    TicketMutex *Mutex;
    uint32_t Serving;
};

static uint32_t TicketMoved(const void *argument)
{
    const TicketLook *look = static_cast<const TicketLook *>(argument);
    return look->Mutex->Serving.load(std::memory_order_acquire) != look->Serving;
}

// Waits until ticket `mine` is served, or `deadline` (null = none) passes.
// HostOk when it is ours; HostErrorTimeout. `*skipped` is set when the
// ticket was passed over (its entry was lost and another moved the mutex
// on): the caller draws a new one.
static uint32_t AwaitTicket(ObjectSlot *slot, uint32_t generation, uint32_t mine, const timespec *deadline,
                            int *skipped)
{
    TicketMutex *m = &slot->Mutex;
    int64_t unnamedSinceNs = 0;
    uint32_t lastServing = m->Serving.load(std::memory_order_acquire);
    for (;;) {
        // Closed by every opener meanwhile: the handle is gone.
        if (!SlotMatches(slot, KindMutex, generation))
            return HostErrorInvalidHandle;
        uint32_t serving = m->Serving.load(std::memory_order_acquire);
        if (serving == mine)
            return HostOk;
        if (int32_t(serving - mine) > 0) {
            *skipped = 1;
            return HostErrorTimeout;
        }
        if (serving != lastServing) {
            lastServing = serving;
            unnamedSinceNs = 0;
        }
        if (ServedTicketIsLost(m, serving, &unnamedSinceNs)) {
            MoveOn(m, serving);
            continue;
        }
        timespec slice, now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        slice = now;
        slice.tv_nsec += long(MutexCheckSliceMs) * 1000000;
        if (slice.tv_nsec >= 1000000000) {
            slice.tv_sec++;
            slice.tv_nsec -= 1000000000;
        }
        if (deadline) {
            if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
                return HostErrorTimeout;
            if (deadline->tv_sec < slice.tv_sec || (deadline->tv_sec == slice.tv_sec && deadline->tv_nsec < slice.tv_nsec))
                slice = *deadline;
        }
        // Next in line: the holder's turn is often shorter than a sleep.
        TicketLook look = {m, serving};
        if (mine - serving == 1 && ThreadLookFor(TicketMoved, &look, TicketLookNs))
            continue;
        m->Waiters.fetch_add(1, std::memory_order_seq_cst);
        if (m->Serving.load(std::memory_order_seq_cst) == serving)
            syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m->Serving), FUTEX_WAIT_BITSET, serving, &slice, nullptr,
                    TicketBit(mine));
        m->Waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Gives ticket `mine` up after a time-out: its entry says so, and if the
// mutex reached it meanwhile it moves on at once.
static void GiveUpTicket(TicketMutex *m, uint32_t mine, uint32_t processSlot, uint32_t processGeneration)
{
    TicketEntry *entry = &m->Entries[mine % TicketEntryCount];
    uint64_t expected = EntryWord(mine, processSlot);
    if (entry->Generation.load() == processGeneration)
        entry->TicketAndSlot.compare_exchange_strong(expected, uint64_t(mine) << 32);
    if (m->Serving.load(std::memory_order_acquire) == mine)
        MoveOn(m, mine);
}

// Truth value: the calling thread of process (slot, generation) owns `m`.
static int OwnsTicketMutex(TicketMutex *m, uint32_t processSlot, uint32_t processGeneration)
{
    uint32_t serving = m->Serving.load(std::memory_order_acquire);
    return EntryIs(&m->Entries[serving % TicketEntryCount], serving, processSlot, processGeneration) &&
           m->Owner.load(std::memory_order_acquire) == (uint64_t(serving) << 32 | ThreadCurrentId());
}

HOST_API uint32_t MutexLock(uint32_t mutex, int32_t timeoutMs)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(mutex, KindMutex, nullptr, &rc);
    if (!slot)
        return rc;
    uint32_t processSlot, processGeneration;
    if (SessionProcessSlot(&processSlot, &processGeneration) != HostOk)
        return HostErrorSession;
    TicketMutex *m = &slot->Mutex;
    if (OwnsTicketMutex(m, processSlot, processGeneration)) {
        if (m->Depth.load() == 0xFFFFFFFFu)
            return HostErrorTooManyObjects;   // recursion count exhausted
        m->Depth.fetch_add(1);
        return HostOk;
    }
    timespec deadline;
    if (timeoutMs > 0)
        DeadlineAfter(timeoutMs, &deadline);
    for (;;) {
        uint32_t mine;
        if (timeoutMs == 0) {
            // Only when nobody holds or waits: a try never queues.
            uint32_t serving = m->Serving.load(std::memory_order_acquire);
            mine = serving;
            if (m->NextTicket.load() != serving || !m->NextTicket.compare_exchange_strong(mine, serving + 1))
                return HostErrorTimeout;
            mine = serving;
        } else {
            mine = m->NextTicket.fetch_add(1, std::memory_order_acq_rel);
        }
        TicketEntry *entry = &m->Entries[mine % TicketEntryCount];
        entry->Generation.store(processGeneration, std::memory_order_release);
        entry->TicketAndSlot.store(EntryWord(mine, processSlot), std::memory_order_release);
        int skipped = 0;
        rc = AwaitTicket(slot, mutex & HandleGenerationMask, mine, timeoutMs > 0 ? &deadline : nullptr, &skipped);
        if (rc == HostOk) {
            m->Depth.store(0);
            m->Owner.store(uint64_t(mine) << 32 | ThreadCurrentId(), std::memory_order_release);
            return HostOk;
        }
        if (rc == HostErrorInvalidHandle)
            return rc;
        if (!skipped) {
            GiveUpTicket(m, mine, processSlot, processGeneration);
            return HostErrorTimeout;
        }
    }
}

HOST_API uint32_t MutexUnlock(uint32_t mutex)
{
    uint32_t rc;
    ObjectSlot *slot = LookUp(mutex, KindMutex, nullptr, &rc);
    if (!slot)
        return rc;
    uint32_t processSlot, processGeneration;
    if (SessionProcessSlot(&processSlot, &processGeneration) != HostOk)
        return HostErrorSession;
    TicketMutex *m = &slot->Mutex;
    if (!OwnsTicketMutex(m, processSlot, processGeneration))
        return HostErrorNotOwner;
    if (m->Depth.load() != 0) {
        m->Depth.fetch_sub(1);
        return HostOk;
    }
    MoveOn(m, m->Serving.load(std::memory_order_acquire));
    return HostOk;
}
