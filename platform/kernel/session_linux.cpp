// SPDX-License-Identifier: MIT
// The session on Linux: the runtime directory and its checks, the shared
// segments mapped from files in it, and the process table whose slots are
// byte-range locks the kernel drops when a process dies. The prefix belongs
// to the path code, not here.
//
// Freshness of a segment rests on file locks, never on stored counts: every
// mapper holds an OFD read lock on the first byte of the segment file while
// it is mapped, so a mapper that finds no lock there that a write lock would
// conflict with (F_OFD_GETLK, which asks without failing) knows that no live
// process uses the segment, also when every earlier user was SIGKILLed. An
// exclusive lock on a side file "<name>.init" orders mappers, so the
// test-and-initialise is atomic. Attaching to a session that exists makes no
// call that fails: the directory is made only when it is missing, and locks
// are asked before they are taken.
#include "platform/kernel/session.h"
#include "platform/kernel/pause.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/seam.h"
#include "platform/kernel/session_private.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <stddef.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

// ---- Errors ---------------------------------------------------------------------

static thread_local char SessionErrorText[512];

void SessionSetError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(SessionErrorText, sizeof SessionErrorText, format, args);
    va_end(args);
}

HOST_API const char *SessionLastError(void) { return SessionErrorText; }

// ---- Leaving a session ------------------------------------------------------------

static thread_local uint32_t LeavingDepth;

void SessionLeaveBegin(void) { LeavingDepth++; }
void SessionLeaveEnd(void)
{
    if (LeavingDepth > 0)
        LeavingDepth--;
}
uint32_t SessionIsLeaving(void) { return LeavingDepth != 0; }

uint32_t SessionStillCurrent(const char *path, uint32_t *epoch)
{
    uint32_t now = SessionBindingEpoch();
    if (*epoch == now)
        return 1;
    char current[4096];
    if (!SessionRuntimePath(current, sizeof current) || strcmp(current, path) != 0)
        return 0;
    *epoch = now;
    return 1;
}

// ---- Runtime directory ------------------------------------------------------------

uint32_t SessionRuntimePath(char *out, uint32_t outSizeBytes)
{
    const char *own = getenv("TOLV_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (own && own[0])
        n = snprintf(out, outSizeBytes, "%s", own);
    else if (xdg && xdg[0] == '/')
        n = snprintf(out, outSizeBytes, "%s/tolv", xdg);
    else
        n = snprintf(out, outSizeBytes, "/tmp/tolv-%u", unsigned(getuid()));
    if (n < 0 || uint32_t(n) >= outSizeBytes)
        return 0;
    // A trailing slash would make the kernel follow a final symlink.
    while (n > 1 && out[n - 1] == '/')
        out[--n] = 0;
    return 1;
}

// The environment strings the runtime path was last built from. setenv
// never rewrites a string in place (it stores a new one), so the same
// pointers mean the same values.
static std::atomic<const char *> EpochOwn, EpochXdg;
static std::atomic<uint32_t> Epoch{1};
static pthread_mutex_t EpochLock = PTHREAD_MUTEX_INITIALIZER;

// Where this thread last found the two variables in the environment. Every
// kernel-object call asks for the epoch, and two getenv calls (a scan of the
// whole environment each, to its end for an unset variable) cost more than
// the rest of an event post. Adding a variable writes past the last entry,
// removing one shifts every entry after it down, and setting one stores a
// new string: while the array, its last entry, its end and the two entries
// found are where they were, both variables have the values they had.
struct EnvironmentView {
    char **Array;
    char *Last;
    size_t Count;
    ptrdiff_t OwnIndex, XdgIndex;   // -1: not set
    char *OwnEntry, *XdgEntry;
    uint32_t Epoch;                 // 0: not looked at yet
};
static thread_local EnvironmentView View;

static const char OwnPrefix[] = "TOLV_RUNTIME_DIR=", XdgPrefix[] = "XDG_RUNTIME_DIR=";

// These read the environment as getenv does, and race as getenv does with
// a setenv in another thread (tests set variables while service threads
// run): a setenv that grows the array frees the old one, which a reader
// that took the array's address just before may still read. The
// sanitizers do not see getenv's reads inside the C library; they are kept
// from these too, since the hazard is the program's, as with getenv.
#define ReadsEnvironment __attribute__((noinline, no_sanitize_thread, no_sanitize_address))

ReadsEnvironment static int ViewStillHolds(const EnvironmentView *v, char **array)
{
    return array != nullptr && array == v->Array && (v->Count == 0 || array[v->Count - 1] == v->Last) &&
           array[v->Count] == nullptr && (v->OwnIndex < 0 || array[v->OwnIndex] == v->OwnEntry) &&
           (v->XdgIndex < 0 || array[v->XdgIndex] == v->XdgEntry);
}

// Truth value: `entry` starts with `prefix` (no library call, which the
// sanitizer would intercept).
ReadsEnvironment static int StartsWith(const char *entry, const char *prefix)
{
    while (*prefix && *entry == *prefix) {
        entry++;
        prefix++;
    }
    return *prefix == 0;
}

// The first entry of each name, as getenv finds it.
ReadsEnvironment static void ScanEnvironment(char **array, EnvironmentView *v)
{
    *v = EnvironmentView{array, nullptr, 0, -1, -1, nullptr, nullptr, 0};
    if (!array)
        return;
    size_t i = 0;
    for (; array[i]; i++) {
        if (v->OwnIndex < 0 && StartsWith(array[i], OwnPrefix)) {
            v->OwnIndex = ptrdiff_t(i);
            v->OwnEntry = array[i];
        } else if (v->XdgIndex < 0 && StartsWith(array[i], XdgPrefix)) {
            v->XdgIndex = ptrdiff_t(i);
            v->XdgEntry = array[i];
        }
    }
    v->Count = i;
    v->Last = i ? array[i - 1] : nullptr;
}

uint32_t SessionBindingEpoch(void)
{
    char **array = environ;
    EnvironmentView *v = &View;
    uint32_t epoch = Epoch.load(std::memory_order_acquire);
    // The epoch too: another thread may have seen a change this one's view
    // missed (the environment changed and changed back).
    if (v->Epoch == epoch && ViewStillHolds(v, array))
        return epoch;
    ScanEnvironment(array, v);
    const char *own = v->OwnEntry ? v->OwnEntry + sizeof OwnPrefix - 1 : nullptr;
    const char *xdg = v->XdgEntry ? v->XdgEntry + sizeof XdgPrefix - 1 : nullptr;
    if (own != EpochOwn.load(std::memory_order_acquire) || xdg != EpochXdg.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&EpochLock);
        if (own != EpochOwn.load() || xdg != EpochXdg.load()) {
            EpochOwn.store(own);
            EpochXdg.store(xdg);
            Epoch.fetch_add(1, std::memory_order_acq_rel);
        }
        pthread_mutex_unlock(&EpochLock);
    }
    epoch = Epoch.load(std::memory_order_acquire);
    v->Epoch = epoch;
    return epoch;
}

// Opens the runtime directory (creating it 0700 when missing) after checking
// that it is ours alone. Returns HostOk with `*dirFd` open, or HostErrorSession
// / HostErrorBufferOverflow with the reason recorded.
static uint32_t OpenRuntimeDir(char *path, uint32_t pathSizeBytes, int *dirFd)
{
    *dirFd = -1;
    if (!SessionRuntimePath(path, pathSizeBytes)) {
        SessionSetError("runtime directory path does not fit %u bytes", pathSizeBytes);
        return HostErrorBufferOverflow;
    }
    struct stat st;
    int present = lstat(path, &st) == 0;
    if (!present && errno == ENOENT) {
        if (mkdir(path, 0700) != 0 && errno != EEXIST) {
            SessionSetError("cannot create runtime directory %s: %s", path, strerror(errno));
            return HostErrorSession;
        }
        present = lstat(path, &st) == 0;
    }
    if (!present) {
        SessionSetError("cannot inspect runtime directory %s: %s", path, strerror(errno));
        return HostErrorSession;
    }
    if (S_ISLNK(st.st_mode)) {
        SessionSetError("runtime directory %s is a symbolic link; refused", path);
        return HostErrorSession;
    }
    // Checks are made again on the opened directory, so a swap between the
    // lstat and the open cannot slip a foreign directory in.
    int fd = SeamOpen(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            SessionSetError("runtime directory %s is not a directory; refused", path);
        else
            SessionSetError("cannot open runtime directory %s: %s", path, strerror(errno));
        return HostErrorSession;
    }
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SessionSetError("runtime directory %s is not a directory; refused", path);
        goto fail_close;
    }
    if (st.st_uid != geteuid()) {
        SessionSetError("runtime directory %s is owned by uid %u, not by this user (uid %u); refused", path,
                        unsigned(st.st_uid), unsigned(geteuid()));
        goto fail_close;
    }
    if (st.st_mode & 077) {
        SessionSetError("runtime directory %s has mode %04o and is open to other users (must be 0700); refused",
                        path, unsigned(st.st_mode & 07777));
        goto fail_close;
    }
    *dirFd = fd;
    return HostOk;

fail_close:
    close(fd);
    return HostErrorSession;
}

HOST_API uint32_t SessionBindingNumber(void) { return SessionBindingEpoch(); }

HOST_API uint32_t SessionRuntimeDir(char *out, uint32_t outSizeBytes)
{
    if (!out || outSizeBytes == 0)
        return HostErrorInvalidParameter;
    char path[4096];
    int dirFd;
    uint32_t rc = OpenRuntimeDir(path, sizeof path, &dirFd);
    if (rc != HostOk)
        return rc;
    close(dirFd);
    size_t length = strlen(path);
    if (length >= outSizeBytes) {
        SessionSetError("runtime directory path does not fit %u bytes", outSizeBytes);
        return HostErrorBufferOverflow;
    }
    memcpy(out, path, length + 1);
    return HostOk;
}

// Opens (creating 0600) a file of the runtime directory, refusing one that is
// not a regular file of ours or that others may read.
static int OpenSessionFile(int dirFd, const char *name)
{
    int fd = SeamOpenAt(dirFd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        SessionSetError("cannot open session file %s: %s", name, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        SessionSetError("session file %s is not a private regular file of this user; refused", name);
        close(fd);
        return -1;
    }
    return fd;
}

// ---- Segments ---------------------------------------------------------------------

enum : uint32_t { SegmentLimit = 64, SegmentNameLimit = 64 };

struct SegmentRecord {
    void *Address;       // null when the record is free
    uint32_t SizeBytes;
    int Fd;              // holds the user lock (an OFD read lock) while mapped
    pid_t Mapper;        // the process that mapped it: a forked child shares its lock
};

static pthread_mutex_t SegmentLock = PTHREAD_MUTEX_INITIALIZER;   // guards Segments
static SegmentRecord Segments[SegmentLimit];

// The lock that marks a mapper of a segment: `type` on the file's first byte.
static struct flock UserLock(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

static int IsSegmentName(const char *name)
{
    if (!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    size_t length = strnlen(name, SegmentNameLimit);
    if (length >= SegmentNameLimit)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (name[i] == '/')
            return 0;
    return 1;
}

uint32_t SegmentMapWith(const char *name, uint32_t sizeBytes, const void *initialImage,
                        SegmentInitialiser initialise, void **address, uint32_t *segment, uint32_t *fresh)
{
    if (SessionIsLeaving()) {
        SessionSetError("segment %s: this thread is leaving its session", name ? name : "");
        return HostErrorSession;
    }
    if (!IsSegmentName(name) || sizeBytes == 0 || !address || !segment) {
        SessionSetError("invalid segment name or size");
        return HostErrorInvalidParameter;
    }
    *address = nullptr;
    *segment = 0;
    if (fresh)
        *fresh = 0;

    char path[4096], initName[SegmentNameLimit + 8];
    int dirFd, initFd, fd;
    struct flock probe, user;
    uint32_t isFresh = 0;
    void *mapped = MAP_FAILED;
    uint32_t rc = OpenRuntimeDir(path, sizeof path, &dirFd);
    if (rc != HostOk)
        return rc;
    rc = HostErrorSession;
    snprintf(initName, sizeof initName, "%s.init", name);
    initFd = OpenSessionFile(dirFd, initName);
    if (initFd < 0)
        goto undo_dir;
    if (SeamFlock(initFd, LOCK_EX) != 0) {
        SessionSetError("cannot lock %s: %s", initName, strerror(errno));
        goto undo_init;
    }
    fd = OpenSessionFile(dirFd, name);
    if (fd < 0)
        goto undo_init;

    probe = UserLock(F_WRLCK);
    if (SeamLockRange(fd, F_OFD_GETLK, &probe) != 0) {
        SessionSetError("cannot lock segment %s: %s", name, strerror(errno));
        goto undo_fd;
    }
    if (probe.l_type == F_UNLCK) {
        // No live user: start over from the image. Truncating to 0 first
        // guarantees zeros whatever a dead user left behind.
        isFresh = 1;
        if (SeamFtruncate(fd, 0) != 0 || SeamFtruncate(fd, off_t(sizeBytes)) != 0) {
            SessionSetError("cannot size segment %s: %s", name, strerror(errno));
            goto undo_fd;
        }
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size != off_t(sizeBytes)) {
            SessionSetError("segment %s is %lld bytes in use, not %u; refused", name,
                            (long long)st.st_size, sizeBytes);
            goto undo_fd;
        }
    }

    mapped = SeamMmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        SessionSetError("cannot map segment %s: %s", name, strerror(errno));
        goto undo_fd;
    }
    if (isFresh) {
        if (initialImage)
            memcpy(mapped, initialImage, sizeBytes);
        if (initialise)
            initialise(mapped, sizeBytes);
    }
    // Every other mapper waits on the init lock we still hold, so nobody can
    // step in between the test above and this lock.
    user = UserLock(F_RDLCK);
    if (SeamLockRange(fd, F_OFD_SETLK, &user) != 0) {
        SessionSetError("cannot share segment %s: %s", name, strerror(errno));
        goto undo_map;
    }

    pthread_mutex_lock(&SegmentLock);
    for (uint32_t i = 0; i < SegmentLimit; i++) {
        if (Segments[i].Address)
            continue;
        Segments[i].Address = mapped;
        Segments[i].SizeBytes = sizeBytes;
        Segments[i].Fd = fd;
        Segments[i].Mapper = getpid();
        *segment = i + 1;
        break;
    }
    pthread_mutex_unlock(&SegmentLock);
    if (*segment == 0) {
        SessionSetError("too many segments mapped in this process");
        rc = HostErrorTooManyObjects;
        goto undo_map;
    }
    *address = mapped;
    if (fresh)
        *fresh = isFresh;
    close(initFd);
    close(dirFd);
    return HostOk;

undo_map:
    munmap(mapped, sizeBytes);
undo_fd:
    close(fd);
undo_init:
    close(initFd);
undo_dir:
    close(dirFd);
    return rc;
}

uint32_t SegmentReadHead(const char *name, void *out, uint32_t sizeBytes)
{
    if (!IsSegmentName(name) || !out)
        return HostErrorInvalidParameter;
    char path[4096];
    int dirFd;
    uint32_t rc = OpenRuntimeDir(path, sizeof path, &dirFd);
    if (rc != HostOk)
        return rc;
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    close(dirFd);
    if (fd < 0)
        return HostErrorFileNotFound;
    ssize_t n = pread(fd, out, sizeBytes, 0);
    close(fd);
    return n == ssize_t(sizeBytes) ? HostOk : HostErrorIo;
}

HOST_API uint32_t SegmentMap(const char *name, uint32_t sizeBytes, const void *initialImage, void **address,
                             uint32_t *segment, uint32_t *fresh)
{
    return SegmentMapWith(name, sizeBytes, initialImage, nullptr, address, segment, fresh);
}

// Drops the record of `segment`; unmaps it too when `unmap` is set.
static uint32_t SegmentRelease(uint32_t segment, int unmap)
{
    if (segment == 0 || segment > SegmentLimit)
        return HostErrorInvalidHandle;
    pthread_mutex_lock(&SegmentLock);
    SegmentRecord record = Segments[segment - 1];
    Segments[segment - 1] = SegmentRecord{};
    pthread_mutex_unlock(&SegmentLock);
    if (!record.Address)
        return HostErrorInvalidHandle;
    if (unmap)
        munmap(record.Address, record.SizeBytes);
    close(record.Fd);
    return HostOk;
}

HOST_API uint32_t SegmentUnmap(uint32_t segment) { return SegmentRelease(segment, 1); }

HOST_API uint32_t SegmentLetGo(uint32_t segment)
{
    if (segment == 0 || segment > SegmentLimit)
        return HostErrorInvalidHandle;
    pthread_mutex_lock(&SegmentLock);
    SegmentRecord record = Segments[segment - 1];
    pthread_mutex_unlock(&SegmentLock);
    if (!record.Address)
        return HostErrorInvalidHandle;
    // A private mapping of the same file replaces the shared one in one
    // step, so no reader ever finds the address unmapped; the explicit
    // unlock matters because a mapping keeps the file description (and so
    // its lock) alive after the descriptor is closed.
    if (mmap(record.Address, record.SizeBytes, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE, record.Fd, 0) ==
        MAP_FAILED)
        return SegmentRelease(segment, 1);
    // The lock of a segment a forked child inherited is its parent's.
    if (record.Mapper == getpid()) {
        struct flock unlock = UserLock(F_UNLCK);
        fcntl(record.Fd, F_OFD_SETLK, &unlock);
    }
    return SegmentRelease(segment, 0);
}

// ---- Process table ----------------------------------------------------------------
// Slot i belongs to whoever holds an OFD write lock on byte i of the lock file;
// the generation, bumped at each claim, tells a new holder from an old one.
//
// Asking the lock (F_OFD_GETLK) costs a system call, and the alarm path asks
// whether a hook's installer lives at every alarm. So each holder also keeps
// a robust mutex of its slot locked from one of its threads: when that
// thread ends, the process with it, the kernel marks the lock word
// owner-died (before it drops the byte lock). A word that still names the
// thread the holder recorded, without that mark, proves the holder alive
// with one load; anything else is settled by asking the byte lock.

enum : uint32_t { ProcessSlotLimit = 256, ProcessTableMagic = 0x50524F43, ProcessTableLayout = 2 };

struct ProcessSlotRecord {
    std::atomic<uint32_t> Pid;          // written by the holder at claim
    std::atomic<uint32_t> Generation;   // bumped by each new holder; never 0 while held
    std::atomic<uint32_t> AliveThread;  // the thread holding Alive, 0 while it is being taken
    uint32_t Reserved;
    pthread_mutex_t Alive;              // robust, shared; initialised by each new holder
};

// Fields are written only by the process holding the slot's byte lock.
struct ProcessTable {
    uint32_t Magic;                     // ProcessTableMagic, set at creation
    uint32_t LayoutVersion;             // ProcessTableLayout
    ProcessSlotRecord Slots[ProcessSlotLimit];
};
static_assert(sizeof(ProcessSlotRecord) == 16 + sizeof(pthread_mutex_t), "process slot layout");
static_assert(offsetof(ProcessTable, Slots) == 8, "process table layout");

static void InitialiseProcessTable(void *address, uint32_t)
{
    ProcessTable *table = static_cast<ProcessTable *>(address);
    table->Magic = ProcessTableMagic;
    table->LayoutVersion = ProcessTableLayout;
}

static uint32_t AliveWord(ProcessSlotRecord *record)
{
    return __atomic_load_n(reinterpret_cast<uint32_t *>(&record->Alive.__data.__lock), __ATOMIC_ACQUIRE);
}

// Locks the slot's Alive mutex from the calling thread (slot held by this
// process). A fresh slot's mutex is made anew, since a dead holder may have
// left it in any state; a held slot whose locking thread ended is taken over.
static void ArmAlive(ProcessSlotRecord *record, int fresh)
{
    uint32_t word = AliveWord(record);
    uint32_t holder = word & FUTEX_TID_MASK;
    uint32_t pid = 0;
    ProcessId(&pid);
    // Still locked by a live thread of ours from an earlier claim of this
    // slot (this session left and taken up again): it is on that thread's
    // robust list, so it must not be made anew, and it already proves us.
    if (fresh && holder != 0 && (word & FUTEX_OWNER_DIED) == 0 && syscall(SYS_tgkill, pid, holder, 0) == 0) {
        record->AliveThread.store(holder, std::memory_order_release);
        return;
    }
    record->AliveThread.store(0, std::memory_order_release);
    if (fresh) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&record->Alive, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    int r = pthread_mutex_trylock(&record->Alive);
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(&record->Alive);
    if (r == 0 || r == EOWNERDEAD)
        record->AliveThread.store(ThreadCurrentId(), std::memory_order_release);
}

// Truth value: the slot's Alive word proves its holder alive.
static int AliveWordProvesLife(ProcessSlotRecord *record)
{
    uint32_t thread = record->AliveThread.load(std::memory_order_acquire);
    uint32_t word = AliveWord(record);
    return thread != 0 && (word & FUTEX_OWNER_DIED) == 0 && (word & FUTEX_TID_MASK) == thread;
}

// A slot's claimant byte in processes.lock, beyond the slots' own bytes.
static off_t ClaimantByte(uint32_t slot) { return off_t(ProcessSlotLimit + slot); }

// Takes (F_WRLCK) or lets go (F_UNLCK) the byte at `at` without waiting.
// Truth value.
static int ByteLock(int fd, off_t at, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// 1 when another open file holds the byte at `at`, 0 when none does, -1
// when the kernel could not say.
static int ByteLockHeld(int fd, off_t at)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return -1;
    return lock.l_type != F_UNLCK;
}

// This process's claim. Guarded by ClaimLock.
static pthread_mutex_t ClaimLock = PTHREAD_MUTEX_INITIALIZER;
static char ClaimPath[4096];        // runtime directory of the claim
static pid_t ClaimPid;              // 0 when there is no claim (also after fork)
static int ClaimFd = -1;            // holds the byte lock
static uint32_t ClaimSlot, ClaimGeneration, ClaimSegment;
static uint32_t ClaimEpoch;          // the binding epoch ClaimPath was last confirmed in
static ProcessTable *ClaimTable;

static void ClaimBeforeFork(void) { pthread_mutex_lock(&ClaimLock); }
static void ClaimAfterForkParent(void) { pthread_mutex_unlock(&ClaimLock); }

// A child shares the parent's open file descriptions, and so its locks; it
// must take a slot of its own instead of keeping the parent "alive".
static void ClaimAfterForkChild(void)
{
    if (ClaimFd >= 0)
        close(ClaimFd);
    ClaimFd = -1;
    ClaimPid = 0;
    pthread_mutex_unlock(&ClaimLock);
}

static pthread_once_t ClaimForkOnce = PTHREAD_ONCE_INIT;
static void InstallClaimForkHandlers(void)
{
    pthread_atfork(ClaimBeforeFork, ClaimAfterForkParent, ClaimAfterForkChild);
}

// Takes a slot in the current session unless this process already holds one
// there. Called with ClaimLock held.
static uint32_t EnsureClaim(void)
{
    uint32_t pid = 0;
    ProcessId(&pid);
    uint32_t epoch = SessionBindingEpoch();
    if (ClaimPid == pid_t(pid) && ClaimFd >= 0 && ClaimEpoch == epoch) {
        // The thread that locked our Alive mutex ended: lock it from this one.
        ProcessSlotRecord *own = &ClaimTable->Slots[ClaimSlot];
        if ((AliveWord(own) & FUTEX_OWNER_DIED) != 0)
            ArmAlive(own, 0);
        return HostOk;
    }
    char path[4096];
    if (!SessionRuntimePath(path, sizeof path)) {
        SessionSetError("runtime directory path too long");
        return HostErrorSession;
    }
    if (ClaimPid == pid_t(pid) && ClaimFd >= 0 && strcmp(path, ClaimPath) == 0) {
        ClaimEpoch = epoch;
        return HostOk;
    }

    // A new session or a forked child: let go of the old claim. A private
    // copy of the old table stays at its address, since another thread may
    // still be reading it and our Alive mutex there is on a thread's robust
    // list. A process that left the session gives its locks back too; a
    // forked child only drops its record, since the locks it inherited are
    // its parent's (shared open file descriptions).
    uint32_t forked = ClaimPid != 0 && ClaimPid != pid_t(pid);
    if (ClaimFd >= 0)
        close(ClaimFd);
    ClaimFd = -1;
    if (ClaimSegment && (forked || ClaimPid == 0))
        SegmentRelease(ClaimSegment, 0);
    else if (ClaimSegment) {
        // Our Alive mutex there, when this thread holds it, is let go too:
        // a thread that stayed its holder through many sessions would carry
        // one robust lock per session left.
        ProcessSlotRecord *own = &ClaimTable->Slots[ClaimSlot];
        if (own->AliveThread.load() == ThreadCurrentId() && (AliveWord(own) & FUTEX_TID_MASK) == ThreadCurrentId()) {
            own->AliveThread.store(0);
            pthread_mutex_unlock(&own->Alive);
        }
        SegmentLetGo(ClaimSegment);
    }
    ClaimPid = 0;
    ClaimSegment = 0;
    ClaimTable = nullptr;

    void *address;
    uint32_t segment;
    uint32_t rc = SegmentMapWith("processes", sizeof(ProcessTable), nullptr, InitialiseProcessTable, &address,
                                 &segment, nullptr);
    if (rc != HostOk)
        return rc;
    ProcessTable *table = static_cast<ProcessTable *>(address);
    if (table->Magic != ProcessTableMagic || table->LayoutVersion != ProcessTableLayout) {
        SessionSetError("process table of the session has an unknown layout");
        SegmentRelease(segment, 1);
        return HostErrorSession;
    }
    int dirFd;
    rc = OpenRuntimeDir(path, sizeof path, &dirFd);
    if (rc != HostOk) {
        SegmentRelease(segment, 1);
        return rc;
    }
    int fd = OpenSessionFile(dirFd, "processes.lock");
    close(dirFd);
    if (fd < 0) {
        SegmentRelease(segment, 1);
        return HostErrorSession;
    }
    for (uint32_t i = 0; i < ProcessSlotLimit; i++) {
        // Asked first, so that the slots of live processes cost no failing
        // call; a slot taken between the two calls is passed over too.
        if (ByteLockHeld(fd, i) != 0)
            continue;
        // The claimant byte is held from before the slot's lock until its
        // new generation is stored, so that a look at the slot in between
        // does not take us for its old holder.
        if (!ByteLock(fd, ClaimantByte(i), F_WRLCK))
            continue;
        if (!ByteLock(fd, i, F_WRLCK)) {
            ByteLock(fd, ClaimantByte(i), F_UNLCK);
            continue;
        }
        PausePoint("slot-locked");
        uint32_t generation = table->Slots[i].Generation.fetch_add(1) + 1;
        if (generation == 0)
            generation = table->Slots[i].Generation.fetch_add(1) + 1;
        ByteLock(fd, ClaimantByte(i), F_UNLCK);
        table->Slots[i].Pid.store(pid);
        ArmAlive(&table->Slots[i], 1);
        ClaimFd = fd;
        ClaimPid = pid_t(pid);
        ClaimSlot = i;
        ClaimGeneration = generation;
        ClaimSegment = segment;
        ClaimTable = table;
        memcpy(ClaimPath, path, sizeof ClaimPath);
        ClaimEpoch = epoch;
        return HostOk;
    }
    close(fd);
    SegmentRelease(segment, 1);
    SessionSetError("process table of the session is full (%u processes)", ProcessSlotLimit);
    return HostErrorSession;
}

HOST_API uint32_t SessionProcessSlot(uint32_t *slot, uint32_t *generation)
{
    pthread_once(&ClaimForkOnce, InstallClaimForkHandlers);
    pthread_mutex_lock(&ClaimLock);
    uint32_t rc = EnsureClaim();
    if (rc == HostOk) {
        if (slot)
            *slot = ClaimSlot;
        if (generation)
            *generation = ClaimGeneration;
    }
    pthread_mutex_unlock(&ClaimLock);
    return rc;
}

// How long a look at a slot waits for a claimant to store its generation
// before it takes the slot's holder for alive, as it would without knowing.
enum : int32_t { ClaimantWaitMs = 200 };

// Truth value: the slot's byte lock is held under `generation`. A slot
// locked under that generation may be a new claimant's, between its lock
// and its new generation: while one holds the claimant byte, the look waits
// (bounded) and asks again. ClaimLock held.
static uint32_t SlotHeldUnder(uint32_t slot, uint32_t generation)
{
    for (int waitedMs = 0;; waitedMs++) {
        int held = ByteLockHeld(ClaimFd, off_t(slot));
        if (held < 0)
            return 1;
        if (held == 0 || ClaimTable->Slots[slot].Generation.load() != generation)
            return 0;
        int claimant = ByteLockHeld(ClaimFd, ClaimantByte(slot));
        // Asked again after the claimant byte: a claimant done meanwhile
        // has stored its generation by the time it let the byte go.
        if (claimant == 0 || waitedMs >= ClaimantWaitMs)
            return ClaimTable->Slots[slot].Generation.load() == generation;
        usleep(1000);
    }
}

HOST_API uint32_t SessionProcessAlive(uint32_t slot, uint32_t generation)
{
    if (slot >= ProcessSlotLimit || generation == 0)
        return 0;
    pthread_once(&ClaimForkOnce, InstallClaimForkHandlers);
    pthread_mutex_lock(&ClaimLock);
    uint32_t alive = 0;
    if (EnsureClaim() != HostOk) {
        // Without our own view of the table nothing can be said; treat the
        // other as alive so nothing of its is reclaimed on a guess.
        alive = 1;
    } else if (slot == ClaimSlot) {
        // Our own locks never conflict with us, so F_OFD_GETLK cannot tell.
        alive = generation == ClaimGeneration;
    } else if (ClaimTable->Slots[slot].Generation.load() != generation) {
        alive = 0;   // the slot was claimed anew: its old holder is gone
    } else if (AliveWordProvesLife(&ClaimTable->Slots[slot]) &&
               ClaimTable->Slots[slot].Generation.load() == generation) {
        alive = 1;
    } else {
        alive = SlotHeldUnder(slot, generation);
    }
    pthread_mutex_unlock(&ClaimLock);
    return alive;
}
