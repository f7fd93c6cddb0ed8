// SPDX-License-Identifier: MIT
// Threads, priorities, the process, the environment, low memory and the
// result texts of the host.
#include "platform/kernel/kernel.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <pthread.h>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>

using namespace testsupport;

// ---- Threads -----------------------------------------------------------------------------

namespace {
std::atomic<uint32_t> SeenThreadId{0};
std::atomic<size_t> SeenStackBytes{0};
std::atomic<uint32_t> PassedThreadEnd{0};
uint32_t HoldEvent;

void RecordSelf()
{
    SeenThreadId = ThreadCurrentId();
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    SeenStackBytes = size;
    ThreadEnd(0);
    PassedThreadEnd = 1;
}

void WaitForHoldEvent() { EventWait(HoldEvent, 10000); }
} // namespace

TEST(Thread, RunsWithItsStackAndReportsItsKernelId)
{
    TestSession session;
    const uint32_t stack = 49152;
    uint32_t tid = 0;
    ASSERT_EQ(ThreadCreate(&tid, RecordSelf, stack), HostOk);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, ThreadCurrentId());
    ASSERT_EQ(ThreadWaitEnd(tid, 5000), HostOk);
    EXPECT_EQ(SeenThreadId.load(), tid);
    EXPECT_EQ(PassedThreadEnd.load(), 0u) << "ThreadEnd returned";
#if defined(TOLV_SANITIZED)
    EXPECT_GE(SeenStackBytes.load(), size_t(stack) * 8);
#else
    EXPECT_GE(SeenStackBytes.load(), size_t(stack));
    EXPECT_LE(SeenStackBytes.load(), size_t(stack) + 16384) << "the size given, not a default";
#endif
    EXPECT_EQ(ThreadCurrentId(), uint32_t(syscall(SYS_gettid)));

    EXPECT_EQ(ThreadCreate(&tid, nullptr, stack), HostErrorInvalidParameter);
    EXPECT_EQ(ThreadCreate(nullptr, RecordSelf, stack), HostErrorInvalidParameter);
}

TEST(Thread, WaitEndIsBounded)
{
    TestSession session;
    ASSERT_EQ(EventCreate(&HoldEvent, SemaphoreShared, 0), HostOk);
    uint32_t tid;
    ASSERT_EQ(ThreadCreate(&tid, WaitForHoldEvent, 49152), HostOk);
    EXPECT_EQ(ThreadWaitEnd(tid, 0), HostErrorTimeout);
    int64_t start = MonotonicNs();
    EXPECT_EQ(ThreadWaitEnd(tid, 200), HostErrorTimeout);
    int64_t elapsedMs = (MonotonicNs() - start) / 1000000;
    EXPECT_GE(elapsedMs, 180);
    EXPECT_LE(elapsedMs, 1000);
    EXPECT_EQ(EventPost(HoldEvent), HostOk);
    EXPECT_EQ(ThreadWaitEnd(tid, 5000), HostOk);
    EXPECT_EQ(ThreadWaitEnd(tid, 0), HostOk) << "an ended thread stays ended";

    EXPECT_EQ(ThreadWaitEnd(0, 0), HostErrorInvalidHandle);
    EXPECT_EQ(ThreadWaitEnd(ThreadCurrentId(), 0), HostErrorInvalidHandle) << "not made by ThreadCreate";
}

namespace {
struct PriorityResult {
    int Before, AfterDelta0, AfterDelta10;
    uint32_t Rc0, Rc10, RcBadClass, RcBadDelta;
};
PriorityResult Priority;
void SetPriorities()
{
    pid_t tid = pid_t(syscall(SYS_gettid));
    Priority.Before = getpriority(PRIO_PROCESS, id_t(tid));
    Priority.Rc0 = ThreadSetPriority(PriorityClassTimeCritical, 0);
    Priority.AfterDelta0 = getpriority(PRIO_PROCESS, id_t(tid));
    Priority.Rc10 = ThreadSetPriority(PriorityClassTimeCritical, 10);
    Priority.AfterDelta10 = getpriority(PRIO_PROCESS, id_t(tid));
    Priority.RcBadClass = ThreadSetPriority(7, 0);
    Priority.RcBadDelta = ThreadSetPriority(PriorityClassTimeCritical, 40);
}
} // namespace

// Time-critical never lowers a thread; where the process may raise it
// (root here, or RLIMIT_NICE), delta 10 ranks above delta 0.
TEST(Thread, TimeCriticalPriorityRaisesWhatItMay)
{
    TestSession session;
    setenv("TOLV_REALTIME", "0", 1);
    uint32_t tid;
    ASSERT_EQ(ThreadCreate(&tid, SetPriorities, 65536), HostOk);
    ASSERT_EQ(ThreadWaitEnd(tid, 5000), HostOk);
    unsetenv("TOLV_REALTIME");
    EXPECT_TRUE(Priority.Rc0 == HostOk || Priority.Rc0 == HostErrorAccessDenied) << Priority.Rc0;
    EXPECT_TRUE(Priority.Rc10 == HostOk || Priority.Rc10 == HostErrorAccessDenied) << Priority.Rc10;
    EXPECT_LE(Priority.AfterDelta0, Priority.Before);
    EXPECT_LE(Priority.AfterDelta10, Priority.AfterDelta0);
    // With the right to go to -20 (root here, as a rule), the two deltas
    // must land on different levels below where the thread started.
    if (Priority.Rc0 == HostOk && Priority.AfterDelta0 - 3 == -20 && Priority.Before > Priority.AfterDelta0) {
        EXPECT_LT(Priority.AfterDelta10, Priority.AfterDelta0);
    } else {
        printf("raising limited here: nice %d -> %d -> %d\n", Priority.Before, Priority.AfterDelta0,
               Priority.AfterDelta10);
    }
    EXPECT_EQ(Priority.RcBadClass, HostErrorInvalidParameter);
    EXPECT_EQ(Priority.RcBadDelta, HostErrorInvalidParameter);
}

// ---- The process ---------------------------------------------------------------------------

TEST(Process, IdAndFileLimit)
{
    uint32_t pid = 0;
    EXPECT_EQ(ProcessId(&pid), HostOk);
    EXPECT_EQ(pid, uint32_t(getpid()));

    struct rlimit original;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 400)
        GTEST_SKIP() << "hard open-file limit too low to test";
    struct rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    uint32_t maximum = 0;
    EXPECT_EQ(ProcessRaiseFileLimit(60, &maximum), HostOk);
    EXPECT_EQ(maximum, 316u);
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, rlim_t(316));
    // Beyond the hard limit: capped there, not failed.
    EXPECT_EQ(ProcessRaiseFileLimit(0x7FFFFFFF, &maximum), HostOk);
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(ProcessRaiseFileLimit(-1, nullptr), HostErrorInvalidParameter);
    setrlimit(RLIMIT_NOFILE, &original);
}

// ---- Environment -------------------------------------------------------------------------------

TEST(Environment, AbsentIsNotEmpty)
{
    setenv("TOLV_TEST_EMPTY", "", 1);
    setenv("TOLV_TEST_SET", "value", 1);
    unsetenv("TOLV_TEST_ABSENT");
    struct Case {
        const char *Name;
        uint32_t Rc;
        const char *Value;   // null: *value must be null
    };
    const Case cases[] = {
        {"TOLV_TEST_ABSENT", HostErrorEnvVarNotFound, nullptr},
        {"TOLV_TEST_EMPTY", HostOk, ""},
        {"TOLV_TEST_SET", HostOk, "value"},
        {"", HostErrorInvalidParameter, nullptr},
        {"A=B", HostErrorInvalidParameter, nullptr},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.Name);
        const char *value = "untouched";
        EXPECT_EQ(EnvironmentLookup(row.Name, &value), row.Rc);
        if (row.Value) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, row.Value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
    }
    unsetenv("TOLV_TEST_EMPTY");
    unsetenv("TOLV_TEST_SET");
}

// ---- Memory ---------------------------------------------------------------------------------------

namespace {
// The permissions column of /proc/self/maps for the mapping holding `address`.
std::string PermissionsOf(const void *address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t a = uintptr_t(address);
    while (std::getline(maps, line)) {
        unsigned long start, end;
        char permissions[8];
        if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, permissions) == 3 && a >= start && a < end)
            return permissions;
    }
    return "";
}
} // namespace

TEST(Memory, BlocksAreLowZeroedWritableAndNeverExecutable)
{
    const uint32_t sizes[] = {1, 4096, 65537, 16u << 20};
    std::vector<void *> blocks;
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        void *block = nullptr;
        ASSERT_EQ(MemoryAllocate(&block, size, 0x57), HostOk);
        ASSERT_NE(block, nullptr);
        EXPECT_LE(uintptr_t(block) + size - 1, uintptr_t(UINT32_MAX));
        unsigned char *bytes = static_cast<unsigned char *>(block);
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[size - 1], 0);
        memset(block, 0xA5, size);
        EXPECT_EQ(bytes[size - 1], 0xA5);
        std::string permissions = PermissionsOf(block);
        EXPECT_EQ(permissions.substr(0, 3), "rw-") << permissions;
        blocks.push_back(block);
    }
    for (void *block : blocks)
        EXPECT_EQ(MemoryFree(block), HostOk);
    EXPECT_EQ(MemoryFree(blocks[0]), HostErrorInvalidParameter) << "freed twice";

    void *block;
    ASSERT_EQ(MemoryAllocate(&block, 8192, MemoryRead | MemoryWrite | MemoryCommit), HostOk);
    int onStack = 0;
    void *fromHeap = malloc(16);
    EXPECT_EQ(MemoryFree(&onStack), HostErrorInvalidParameter);
    EXPECT_EQ(MemoryFree(fromHeap), HostErrorInvalidParameter);
    EXPECT_EQ(MemoryFree(static_cast<char *>(block) + 4096), HostErrorInvalidParameter) << "inside a block";
    EXPECT_EQ(MemoryFree(nullptr), HostErrorInvalidParameter);
    free(fromHeap);
    EXPECT_EQ(MemoryFree(block), HostOk);

    EXPECT_EQ(MemoryAllocate(&block, 0, 0x57), HostErrorInvalidParameter);
    EXPECT_EQ(MemoryAllocate(&block, 4096, 0x100), HostErrorInvalidParameter);
}

// ---- Result texts -------------------------------------------------------------------------------------

TEST(ResultText, EveryCodeHasItsOwnText)
{
    const uint32_t codes[] = {HostOk, HostErrorFileNotFound, HostErrorPathNotFound, HostErrorTooManyOpenFiles,
                              HostErrorAccessDenied, HostErrorInvalidHandle, HostErrorNotEnoughMemory,
                              HostErrorInvalidParameter, HostErrorBufferOverflow, HostErrorTimeout,
                              HostErrorModuleNotFound, HostErrorProcNotFound, HostErrorNotOwner,
                              HostErrorTooManyObjects, HostErrorEnvVarNotFound, HostErrorSession,
                              HostErrorBadModule, HostErrorIo};
    std::set<std::string> texts;
    std::string unknown = HostResultText(12345);
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        std::string text = HostResultText(code);
        EXPECT_NE(text, unknown);
        EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
}
