// SPDX-License-Identifier: MIT
// Threads, the process and the environment on Linux. Threads made here are
// recorded so that their end can be awaited with a bound; ids are kernel
// thread ids. Kernel objects and memory live in their own files.
#include "platform/kernel/kernel.h"
#include "platform/kernel/pause.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// ---- Thread records ---------------------------------------------------------------

enum : uint32_t { ThreadRecordLimit = 256, ThreadFree = 0, ThreadRunning = 1, ThreadEnded = 2 };

// A thread made by ThreadCreate. State and Waiters are changed under
// ThreadLock; Tid and Ended are futex words also written by the thread.
struct ThreadRecord {
    std::atomic<uint32_t> State;     // ThreadFree, ThreadRunning, ThreadEnded
    std::atomic<uint32_t> Tid;       // kernel thread id; 0 until the thread runs
    std::atomic<uint32_t> Ended;     // futex word: 1 once the thread's procedure is over
    std::atomic<uint32_t> Waiters;   // ThreadWaitEnd callers; the record is not reused under them
    std::atomic<uint32_t> ExitCode;
    uint64_t EndSequence;            // order of ending, to reuse the oldest ended record first
    ThreadProc Proc;
};

static pthread_mutex_t ThreadLock = PTHREAD_MUTEX_INITIALIZER;
static ThreadRecord ThreadRecords[ThreadRecordLimit];
static uint64_t ThreadEndCount;      // guarded by ThreadLock
static thread_local ThreadRecord *CurrentThreadRecord;

static long FutexWakePrivate(std::atomic<uint32_t> *word)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static long FutexWaitPrivate(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

static void MarkThreadEnded(ThreadRecord *record, uint32_t exitCode)
{
    record->ExitCode.store(exitCode);
    pthread_mutex_lock(&ThreadLock);
    record->EndSequence = ++ThreadEndCount;
    record->State.store(ThreadEnded);
    record->Ended.store(1, std::memory_order_release);
    pthread_mutex_unlock(&ThreadLock);
    FutexWakePrivate(&record->Ended);
}

static void *ThreadTrampoline(void *argument)
{
    ThreadRecord *record = static_cast<ThreadRecord *>(argument);
    CurrentThreadRecord = record;
    ThreadProc proc = record->Proc;
    record->Tid.store(uint32_t(gettid()), std::memory_order_release);
    FutexWakePrivate(&record->Tid);
    proc();
    MarkThreadEnded(record, 0);
    return nullptr;
}

// A record for a new thread (ThreadLock held): a free one, else the one that
// ended longest ago and is not awaited.
static ThreadRecord *TakeThreadRecord(void)
{
    ThreadRecord *oldest = nullptr;
    for (ThreadRecord &record : ThreadRecords) {
        uint32_t state = record.State.load();
        if (state == ThreadFree)
            return &record;
        if (state == ThreadEnded && record.Waiters.load() == 0 &&
            (!oldest || record.EndSequence < oldest->EndSequence))
            oldest = &record;
    }
    return oldest;
}

// Sanitizer frames are several times larger than plain ones.
#if defined(TOLV_SANITIZED)
static const size_t StackFactor = 8;
#else
static const size_t StackFactor = 1;
#endif

HOST_API uint32_t ThreadCreate(uint32_t *threadId, ThreadProc proc, uint32_t stackSizeBytes)
{
    if (!threadId || !proc || stackSizeBytes == 0)
        return HostErrorInvalidParameter;
    *threadId = 0;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t stack = size_t(stackSizeBytes) * StackFactor;
    if (stack < size_t(PTHREAD_STACK_MIN))
        stack = size_t(PTHREAD_STACK_MIN);
    stack = (stack + page - 1) / page * page;

    pthread_mutex_lock(&ThreadLock);
    ThreadRecord *record = TakeThreadRecord();
    if (!record) {
        pthread_mutex_unlock(&ThreadLock);
        return HostErrorTooManyObjects;
    }
    record->State.store(ThreadRunning);
    record->Tid.store(0);
    record->Ended.store(0);
    record->ExitCode.store(0);
    record->Proc = proc;
    pthread_mutex_unlock(&ThreadLock);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int r = pthread_attr_setstacksize(&attributes, stack);
    pthread_t thread;
    if (r == 0)
        r = pthread_create(&thread, &attributes, ThreadTrampoline, record);
    pthread_attr_destroy(&attributes);
    if (r != 0) {
        pthread_mutex_lock(&ThreadLock);
        record->State.store(ThreadFree);
        pthread_mutex_unlock(&ThreadLock);
        return r == EINVAL ? HostErrorInvalidParameter : HostErrorNotEnoughMemory;
    }
    // The id is the kernel's, known only once the thread runs.
    while (record->Tid.load(std::memory_order_acquire) == 0)
        FutexWaitPrivate(&record->Tid, 0, nullptr);
    *threadId = record->Tid.load();
    return HostOk;
}

HOST_API void ThreadEnd(uint32_t exitCode)
{
    // Where a test holds a thread that would end, to see who waits for it.
    PausePoint("thread-end");
    if (CurrentThreadRecord)
        MarkThreadEnded(CurrentThreadRecord, exitCode);
    pthread_exit(nullptr);
}

// ---- Ids asked of the kernel once ------------------------------------------------------
// The alarm path asks for the process and thread ids at every call. A forked
// child must not keep its parent's: its only thread is the forking one, so
// the child handler clearing that thread's id and the process id is enough.

static std::atomic<uint32_t> CachedProcessId;
static thread_local uint32_t CachedThreadId;

static void ForgetIdsInChild(void)
{
    CachedProcessId.store(0, std::memory_order_relaxed);
    CachedThreadId = 0;
}

__attribute__((constructor)) static void InstallIdForkHandler(void) { pthread_atfork(nullptr, nullptr, ForgetIdsInChild); }

HOST_API uint32_t ThreadCurrentId(void)
{
    if (CachedThreadId == 0)
        CachedThreadId = uint32_t(gettid());
    return CachedThreadId;
}

// The processors this process may use, read once at load: they rarely
// change, and a look at them during a steady alarm would be a system call
// on its path.
static std::atomic<int> Processors{1};

__attribute__((constructor)) static void CountProcessors(void)
{
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    Processors.store(n > 0 ? n : 1, std::memory_order_relaxed);
}

static int64_t MonotonicNs(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static void SpinPause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

HOST_API uint32_t ThreadLookFor(uint32_t (*done)(const void *argument), const void *argument, int64_t forNs)
{
    if (Processors.load(std::memory_order_relaxed) < 2)
        return 0;
    int64_t untilNs = MonotonicNs() + forNs;
    for (;;) {
        // The clock is read once per 32 looks.
        for (int i = 0; i < 32; i++) {
            if (done(argument))
                return 1;
            SpinPause();
        }
        if (MonotonicNs() >= untilNs)
            return 0;
    }
}

HOST_API uint32_t ThreadWaitEnd(uint32_t threadId, int32_t timeoutMs)
{
    if (threadId == 0)
        return HostErrorInvalidHandle;
    pthread_mutex_lock(&ThreadLock);
    ThreadRecord *record = nullptr;
    // The kernel reuses ids: a running thread wins over an ended namesake.
    for (ThreadRecord &candidate : ThreadRecords) {
        uint32_t state = candidate.State.load();
        if (state == ThreadFree || candidate.Tid.load() != threadId)
            continue;
        if (!record || state == ThreadRunning)
            record = &candidate;
    }
    if (record)
        record->Waiters.fetch_add(1);
    pthread_mutex_unlock(&ThreadLock);
    if (!record)
        return HostErrorInvalidHandle;

    timespec deadline;
    if (timeoutMs > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += long(timeoutMs % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
    }
    uint32_t rc = HostOk;
    while (record->Ended.load(std::memory_order_acquire) == 0) {
        if (timeoutMs == 0) {
            rc = HostErrorTimeout;
            break;
        }
        if (FutexWaitPrivate(&record->Ended, 0, timeoutMs > 0 ? &deadline : nullptr) != 0 && errno == ETIMEDOUT &&
            record->Ended.load(std::memory_order_acquire) == 0) {
            rc = HostErrorTimeout;
            break;
        }
    }
    pthread_mutex_lock(&ThreadLock);
    record->Waiters.fetch_sub(1);
    pthread_mutex_unlock(&ThreadLock);
    return rc;
}

// ---- Priority ------------------------------------------------------------------------

// The lowest nice value this process may set: -20 with CAP_SYS_NICE (or for
// root), else what RLIMIT_NICE allows, never above `current`.
static int NiceFloor(int current)
{
    struct rlimit limit;
    int floor = current;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        floor = 20 - int(limit.rlim_cur);
    if (geteuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY))
        floor = -20;
    if (floor < -20)
        floor = -20;
    return floor < current ? floor : current;
}

// Real-time scheduling, only when TOLV_REALTIME=1 allows it. HostOk or
// HostErrorAccessDenied.
static uint32_t RaiseRealTime(int32_t delta)
{
    struct rlimit limit;
    int highest = sched_get_priority_max(SCHED_FIFO);
    if (geteuid() != 0) {
        if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
            return HostErrorAccessDenied;
        if (limit.rlim_cur != RLIM_INFINITY && int(limit.rlim_cur) < highest)
            highest = int(limit.rlim_cur);
    }
    // Four steps below the top, so a larger delta ranks higher.
    int priority = highest - (31 - delta) / 8;
    if (priority < sched_get_priority_min(SCHED_FIFO))
        priority = sched_get_priority_min(SCHED_FIFO);
    sched_param parameter = {};
    parameter.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0 ? HostOk : HostErrorAccessDenied;
}

HOST_API uint32_t ThreadSetPriority(uint32_t priorityClass, int32_t delta)
{
    if (priorityClass != PriorityClassTimeCritical || delta < 0 || delta > 31)
        return HostErrorInvalidParameter;
    const char *realTime = getenv("TOLV_REALTIME");
    if (realTime && strcmp(realTime, "1") == 0 && RaiseRealTime(delta) == HostOk)
        return HostOk;

    pid_t tid = gettid();
    errno = 0;
    int current = getpriority(PRIO_PROCESS, id_t(tid));
    if (current == -1 && errno != 0)
        return HostErrorAccessDenied;
    int floor = NiceFloor(current);
    // The class spans the four nice values above the floor: delta 31 gets
    // the floor itself, delta 0 three steps less; never below where we are.
    int target = floor + (31 - delta) / 8;
    if (target > current)
        target = current;
    if (target == current)
        return HostOk;
    // Limits can be narrower than they look (root without CAP_SYS_NICE in a
    // container): step down towards the current value until one is allowed.
    for (int nice = target; nice < current; nice++)
        if (setpriority(PRIO_PROCESS, id_t(tid), nice) == 0)
            return HostOk;
    return HostErrorAccessDenied;
}

// ---- The process ------------------------------------------------------------------------

HOST_API uint32_t ProcessId(uint32_t *processId)
{
    if (!processId)
        return HostErrorInvalidParameter;
    uint32_t pid = CachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = uint32_t(getpid());
        CachedProcessId.store(pid, std::memory_order_relaxed);
    }
    *processId = pid;
    return HostOk;
}

HOST_API uint32_t ProcessRaiseFileLimit(int32_t delta, uint32_t *newMaximum)
{
    if (delta < 0)
        return HostErrorInvalidParameter;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return HostErrorAccessDenied;
    rlim_t wanted = limit.rlim_cur;
    if (wanted != RLIM_INFINITY) {
        wanted += rlim_t(delta);
        if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max)
            wanted = limit.rlim_max;
    }
    uint32_t rc = HostOk;
    if (wanted != limit.rlim_cur) {
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            rc = HostErrorAccessDenied;
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && newMaximum)
        *newMaximum = limit.rlim_cur > UINT32_MAX ? UINT32_MAX : uint32_t(limit.rlim_cur);
    return rc;
}

// ---- Environment ---------------------------------------------------------------------------

HOST_API uint32_t EnvironmentLookup(const char *name, const char **value)
{
    if (!value)
        return HostErrorInvalidParameter;
    *value = nullptr;
    if (!name || !name[0] || strchr(name, '='))
        return HostErrorInvalidParameter;
    const char *found = getenv(name);
    if (!found)
        return HostErrorEnvVarNotFound;
    *value = found;
    return HostOk;
}
