// SPDX-License-Identifier: MIT
// Kernel objects of the session: events and mutexes across real processes
// (helper_kernel_peer), their time-outs, owners that die, reclaiming, and
// handles that must be refused rather than reach another object.
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sys/syscall.h>

using namespace testsupport;

namespace {

std::string Peer() { return BinPath("helper_kernel_peer"); }

std::string Text(uint32_t handle) { return std::to_string(handle); }

void StartPeer(Child &child, const std::vector<std::string> &args, const std::string &expect)
{
    std::vector<std::string> argv = {Peer()};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawn(child, argv);
    ASSERT_TRUE(child.WaitForOutput(expect, 10000)) << child.Captured;
}

void KillPeer(Child &child)
{
    Signal(child, SIGKILL);
    EXPECT_EQ(child.Wait(5000), 128 + SIGKILL);
}

int64_t ElapsedMs(int64_t startNs) { return (MonotonicNs() - startNs) / 1000000; }

} // namespace

// ---- Events ---------------------------------------------------------------------------

TEST(Event, PostedSatisfiesEveryWaitUntilReset)
{
    TestSession session;
    uint32_t event;
    ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << SessionLastError();
    EXPECT_EQ(EventWait(event, 0), HostErrorTimeout);
    EXPECT_EQ(EventPost(event), HostOk);
    EXPECT_EQ(EventWait(event, 0), HostOk);
    EXPECT_EQ(EventWait(event, 100), HostOk);
    EXPECT_EQ(EventWait(event, -1), HostOk);
    EXPECT_EQ(EventPost(event), HostOk) << "posting twice is no error";
    EXPECT_EQ(EventReset(event), HostOk);
    EXPECT_EQ(EventWait(event, 0), HostErrorTimeout);
    EXPECT_EQ(EventClose(event), HostOk);

    uint32_t posted;
    ASSERT_EQ(EventCreate(&posted, SemaphoreShared, 1), HostOk);
    EXPECT_EQ(EventWait(posted, 0), HostOk);
    EXPECT_EQ(EventClose(posted), HostOk);

    EXPECT_EQ(EventCreate(&event, 0x80, 0), HostErrorInvalidParameter);
    EXPECT_EQ(EventCreate(nullptr, SemaphoreShared, 0), HostErrorInvalidParameter);
}

TEST(Event, WaitWithoutPostTimesOutAfterItsTime)
{
    TestSession session;
    uint32_t event;
    ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << SessionLastError();
    int64_t start = MonotonicNs();
    EXPECT_EQ(EventWait(event, 200), HostErrorTimeout);
    int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 180);
    EXPECT_LE(elapsed, 1000);
}

// A post in this process wakes waiters blocked in other processes, all of
// them, and a waiter in another process times out on its own clock.
TEST(Event, PostWakesWaitersInOtherProcesses)
{
    TestSession session;
    uint32_t event;
    ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << SessionLastError();
    Child waiters[3];
    for (Child &waiter : waiters)
        StartPeer(waiter, {"wait", Text(event), "-1"}, "waiting");
    usleep(150 * 1000);   // let them reach the futex
    for (Child &waiter : waiters)
        EXPECT_EQ(waiter.Captured.find("wait="), std::string::npos) << "woke without a post";
    EXPECT_EQ(EventPost(event), HostOk);
    for (Child &waiter : waiters) {
        ASSERT_TRUE(waiter.WaitForOutput("wait=", 5000)) << waiter.Captured;
        unsigned rc = 99;
        long long waitedMs = 0;
        ASSERT_EQ(sscanf(waiter.Captured.c_str() + waiter.Captured.find("wait="), "wait=%u %lld", &rc, &waitedMs), 2);
        EXPECT_EQ(rc, HostOk);
        EXPECT_GE(waitedMs, 100) << "it must have been blocked until the post";
        EXPECT_EQ(waiter.Wait(5000), 0);
    }

    EXPECT_EQ(EventReset(event), HostOk);
    Child timed;
    StartPeer(timed, {"wait", Text(event), "200"}, "wait=");
    unsigned rc = 0;
    long long waitedMs = 0;
    ASSERT_EQ(sscanf(timed.Captured.c_str() + timed.Captured.find("wait="), "wait=%u %lld", &rc, &waitedMs), 2);
    EXPECT_EQ(rc, HostErrorTimeout);
    EXPECT_GE(waitedMs, 180);
    EXPECT_LE(waitedMs, 1000);

    // And the other way round: a peer's post releases a waiter here.
    Child poster;
    Spawn(poster, {Peer(), "post", Text(event)});
    EXPECT_EQ(EventWait(event, 5000), HostOk);
    EXPECT_EQ(poster.Wait(5000), 0);
    EXPECT_NE(poster.Captured.find("post=0"), std::string::npos) << poster.Captured;
}

// A waiter interrupted by signals keeps waiting and keeps its deadline.
namespace {
void IgnoreSignal(int) {}
std::atomic<uint32_t> SignalledThreadId{0};
std::atomic<uint32_t> SignalledResult{0};
uint32_t SignalledEvent;
void WaitOnSignalledEvent()
{
    SignalledThreadId = ThreadCurrentId();
    SignalledResult = EventWait(SignalledEvent, 300);
}
} // namespace

TEST(Event, WaitSurvivesSignals)
{
    TestSession session;
    struct sigaction action = {};
    action.sa_handler = IgnoreSignal;   // no SA_RESTART: the futex returns EINTR
    sigaction(SIGUSR1, &action, nullptr);
    ASSERT_EQ(EventCreate(&SignalledEvent, SemaphoreShared, 0), HostOk);
    uint32_t tid;
    int64_t start = MonotonicNs();
    ASSERT_EQ(ThreadCreate(&tid, WaitOnSignalledEvent, 65536), HostOk);
    for (int i = 0; i < 10; i++) {
        usleep(20 * 1000);
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    }
    ASSERT_EQ(ThreadWaitEnd(tid, 5000), HostOk);
    EXPECT_EQ(SignalledResult.load(), HostErrorTimeout);
    EXPECT_GE(ElapsedMs(start), 280);
    signal(SIGUSR1, SIG_DFL);
}

// ---- Mutexes ----------------------------------------------------------------------------

TEST(Mutex, RecursiveAndOwnedByOneThread)
{
    TestSession session;
    uint32_t mutex;
    ASSERT_EQ(MutexCreate(&mutex, SemaphoreShared, 0), HostOk) << SessionLastError();
    EXPECT_EQ(MutexUnlock(mutex), HostErrorNotOwner);
    EXPECT_EQ(MutexLock(mutex, -1), HostOk);
    EXPECT_EQ(MutexLock(mutex, 0), HostOk);
    EXPECT_EQ(MutexUnlock(mutex), HostOk);
    EXPECT_EQ(MutexUnlock(mutex), HostOk);
    EXPECT_EQ(MutexUnlock(mutex), HostErrorNotOwner);

    uint32_t owned;
    ASSERT_EQ(MutexCreate(&owned, SemaphoreShared, 1), HostOk);
    EXPECT_EQ(MutexUnlock(owned), HostOk) << "created owned by the creating thread";
    EXPECT_EQ(MutexClose(owned), HostOk);
    EXPECT_EQ(MutexClose(mutex), HostOk);
}

// A process killed while it holds the mutex does not block the next locker;
// while it lives, lockers time out and cannot unlock it.
TEST(Mutex, OwnerKilledPassesToNextLocker)
{
    TestSession session;
    uint32_t mutex;
    ASSERT_EQ(MutexCreate(&mutex, SemaphoreShared, 0), HostOk) << SessionLastError();
    Child holder;
    StartPeer(holder, {"lock", Text(mutex)}, "lock=");
    EXPECT_NE(holder.Captured.find("lock=0"), std::string::npos) << holder.Captured;

    EXPECT_EQ(MutexLock(mutex, 0), HostErrorTimeout);
    int64_t start = MonotonicNs();
    EXPECT_EQ(MutexLock(mutex, 200), HostErrorTimeout);
    int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 180);
    EXPECT_LE(elapsed, 1000);
    EXPECT_EQ(MutexUnlock(mutex), HostErrorNotOwner);

    KillPeer(holder);
    start = MonotonicNs();
    EXPECT_EQ(MutexLock(mutex, 5000), HostOk);
    EXPECT_LE(ElapsedMs(start), 1000);
    EXPECT_EQ(MutexUnlock(mutex), HostOk);
    // Recovered for good: later lockers see an ordinary mutex.
    Child next;
    StartPeer(next, {"lock", Text(mutex)}, "lock=");
    EXPECT_NE(next.Captured.find("lock=0"), std::string::npos) << next.Captured;
    KillPeer(next);
    EXPECT_EQ(MutexLock(mutex, -1), HostOk);
    EXPECT_EQ(MutexUnlock(mutex), HostOk);
}

namespace {
uint32_t DyingThreadMutex;
void LockAndEnd()
{
    MutexLock(DyingThreadMutex, -1);
    ThreadEnd(0);
}
} // namespace

TEST(Mutex, ThreadEndedHoldingItPassesToNextLocker)
{
    TestSession session;
    ASSERT_EQ(MutexCreate(&DyingThreadMutex, SemaphoreShared, 0), HostOk);
    uint32_t tid;
    ASSERT_EQ(ThreadCreate(&tid, LockAndEnd, 65536), HostOk);
    ASSERT_EQ(ThreadWaitEnd(tid, 5000), HostOk);
    // The thread's end is recorded just before it is gone; the robust list
    // is handed over at the very end, so allow it a moment.
    EXPECT_EQ(MutexLock(DyingThreadMutex, 5000), HostOk);
    EXPECT_EQ(MutexUnlock(DyingThreadMutex), HostOk);
}

// ---- Handles and reclaiming -----------------------------------------------------------------

TEST(Handles, WrongStaleAndForeignHandlesAreRefused)
{
    TestSession session;
    uint32_t event, mutex, closed;
    ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << SessionLastError();
    ASSERT_EQ(MutexCreate(&mutex, SemaphoreShared, 0), HostOk);
    ASSERT_EQ(EventCreate(&closed, SemaphoreShared, 0), HostOk);
    ASSERT_EQ(EventClose(closed), HostOk);
    uint32_t reused;   // made after the close, maybe in the same slot
    ASSERT_EQ(EventCreate(&reused, SemaphoreShared, 0), HostOk);
    ASSERT_NE(reused, closed);

    struct BadHandle {
        const char *Name;
        uint32_t Handle;
    };
    std::vector<BadHandle> bad = {
        {"zero", 0},
        {"all ones", 0xFFFFFFFFu},
        {"closed event", closed},
        {"mutex used as event", mutex},
        {"event with another generation", event ^ 1},
        {"event in another slot", event ^ (1u << 20)},
    };
    std::mt19937 random(12345);
    for (int i = 0; i < 200; i++) {
        uint32_t h = random();
        if (h != event && h != mutex && h != reused)
            bad.push_back({"random", h});
    }
    for (const BadHandle &row : bad) {
        SCOPED_TRACE(std::string(row.Name) + " " + std::to_string(row.Handle));
        EXPECT_EQ(EventPost(row.Handle), HostErrorInvalidHandle);
        EXPECT_EQ(EventReset(row.Handle), HostErrorInvalidHandle);
        EXPECT_EQ(EventWait(row.Handle, 0), HostErrorInvalidHandle);
        EXPECT_EQ(EventOpen(row.Handle), HostErrorInvalidHandle);
        EXPECT_EQ(EventClose(row.Handle), HostErrorInvalidHandle);
    }
    const uint32_t badMutexes[] = {0, event, reused, mutex ^ 1, 0x12345678};
    for (uint32_t h : badMutexes) {
        SCOPED_TRACE(h);
        EXPECT_EQ(MutexLock(h, 0), HostErrorInvalidHandle);
        EXPECT_EQ(MutexUnlock(h), HostErrorInvalidHandle);
        EXPECT_EQ(MutexOpen(h), HostErrorInvalidHandle);
        EXPECT_EQ(MutexClose(h), HostErrorInvalidHandle);
    }
    // The good ones were not disturbed by all that.
    EXPECT_EQ(EventWait(event, 0), HostErrorTimeout);
    EXPECT_EQ(EventWait(reused, 0), HostErrorTimeout);
    EXPECT_EQ(MutexLock(mutex, 0), HostOk);
    EXPECT_EQ(MutexUnlock(mutex), HostOk);
}

// An object lives while some process has it open: closes are counted per
// process, and the last close (or death) of the last opener reclaims it.
TEST(Handles, ObjectReclaimedAfterEveryOpenerClosedOrDied)
{
    TestSession session;
    uint32_t event;
    ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << SessionLastError();
    EXPECT_EQ(EventOpen(event), HostOk);   // opened twice here

    // A peer opens and closes it once; its second close is refused.
    std::string output;
    EXPECT_EQ(testsupport::Run({Peer(), "close", Text(event)}, &output), 0);
    EXPECT_NE(output.find("close=0 6"), std::string::npos) << output;

    EXPECT_EQ(EventClose(event), HostOk);
    EXPECT_EQ(EventPost(event), HostOk) << "still open once here";
    EXPECT_EQ(EventClose(event), HostOk);
    EXPECT_EQ(EventPost(event), HostErrorInvalidHandle) << "the last close reclaims it";

    // Opened by a peer that is then killed: gone once both are gone.
    uint32_t shared;
    ASSERT_EQ(EventCreate(&shared, SemaphoreShared, 0), HostOk);
    Child opener;
    StartPeer(opener, {"open", Text(shared), "event"}, "open=");
    EXPECT_NE(opener.Captured.find("open=0"), std::string::npos) << opener.Captured;
    EXPECT_EQ(EventClose(shared), HostOk);
    EXPECT_EQ(EventPost(shared), HostOk) << "the peer still has it open";
    KillPeer(opener);
    EXPECT_EQ(EventOpen(shared), HostErrorInvalidHandle) << "its only opener died";
    EXPECT_EQ(EventPost(shared), HostErrorInvalidHandle);
}

// A peer fills the object table and is killed: the table must not stay
// full, and the dead peer's handles must not name the new objects.
TEST(Handles, DeadProcessObjectsAreSweptWhenTheTableIsFull)
{
    TestSession session;
    uint32_t mine;
    ASSERT_EQ(EventCreate(&mine, SemaphoreShared, 0), HostOk) << SessionLastError();
    Child filler;
    StartPeer(filler, {"fill"}, "\n");
    unsigned count = 0, first = 0;
    ASSERT_EQ(sscanf(filler.Captured.c_str(), "fill=%u %u", &count, &first), 2) << filler.Captured;
    EXPECT_GE(count, 256u);

    uint32_t extra;
    EXPECT_EQ(EventCreate(&extra, SemaphoreShared, 0), HostErrorTooManyObjects);
    EXPECT_EQ(EventPost(first), HostOk) << "a live process's objects are kept";
    KillPeer(filler);

    std::vector<uint32_t> made;
    for (unsigned i = 0; i < count; i++) {
        uint32_t event;
        ASSERT_EQ(EventCreate(&event, SemaphoreShared, 0), HostOk) << i;
        made.push_back(event);
    }
    EXPECT_EQ(EventCreate(&extra, SemaphoreShared, 0), HostErrorTooManyObjects);
    EXPECT_EQ(EventPost(first), HostErrorInvalidHandle);
    EXPECT_EQ(EventWait(mine, 0), HostErrorTimeout) << "our own object survived the sweep";
    for (uint32_t event : made)
        EXPECT_EQ(EventClose(event), HostOk);
}
