// SPDX-License-Identifier: MIT
// The session: the runtime directory's checks, segments that start fresh
// once every user is gone (also after SIGKILL), and the process table whose
// slots die with their processes. Peers are real processes (helper_kernel_session).
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "tests/pause_points.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/mman.h>

using namespace testsupport;

namespace {

std::string Peer() { return BinPath("helper_kernel_session"); }

// Starts a peer and waits for its first line; fails the test when none comes.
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

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace

// ---- Runtime directory -------------------------------------------------------------

TEST(RuntimeDir, CreatedPrivateWhenMissingAndFilesArePrivate)
{
    TestSession session;
    std::string dir = session.Root + "/fresh-run";
    setenv("TOLV_RUNTIME_DIR", dir.c_str(), 1);
    char out[4096];
    ASSERT_EQ(SessionRuntimeDir(out, sizeof out), HostOk) << SessionLastError();
    EXPECT_EQ(std::string(out), dir);
    EXPECT_EQ(ModeOf(dir), 0700u);

    void *address;
    uint32_t segment, fresh;
    ASSERT_EQ(SegmentMap("probe", 4096, nullptr, &address, &segment, &fresh), HostOk) << SessionLastError();
    EXPECT_EQ(ModeOf(dir + "/probe"), 0600u);
    EXPECT_EQ(ModeOf(dir + "/probe.init"), 0600u);
    EXPECT_EQ(SegmentUnmap(segment), HostOk);
    EXPECT_EQ(SegmentUnmap(segment), HostErrorInvalidHandle);
}

TEST(RuntimeDir, FallsBackToXdgRuntimeDir)
{
    TestSession session;
    std::string xdg = session.Root + "/xdg";
    mkdir(xdg.c_str(), 0700);
    unsetenv("TOLV_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    char out[4096];
    uint32_t rc = SessionRuntimeDir(out, sizeof out);
    setenv("TOLV_RUNTIME_DIR", session.RuntimeDir.c_str(), 1);
    ASSERT_EQ(rc, HostOk) << SessionLastError();
    EXPECT_EQ(std::string(out), xdg + "/tolv");
    EXPECT_EQ(ModeOf(xdg + "/tolv"), 0700u);

    char small[8];
    EXPECT_EQ(SessionRuntimeDir(small, sizeof small), HostErrorBufferOverflow);
}

// Each row makes a runtime directory that another user could read or swap;
// the session must refuse it and say why, and nothing may be created in it.
struct RefusedDirCase {
    const char *Name;
    int NeedsRoot;
    void (*Make)(const std::string &path, const std::string &root);
    const char *Reason;   // expected in SessionLastError
};

const RefusedDirCase RefusedDirCases[] = {
    {"symlink to a private directory", 0,
     [](const std::string &path, const std::string &root) {
         mkdir((root + "/target").c_str(), 0700);
         ASSERT_EQ(symlink((root + "/target").c_str(), path.c_str()), 0);
     },
     "symbolic link"},
    {"regular file", 0, [](const std::string &path, const std::string &) { WriteFile(path, "x"); },
     "not a directory"},
    {"mode 0755", 0,
     [](const std::string &path, const std::string &) {
         mkdir(path.c_str(), 0700);
         chmod(path.c_str(), 0755);
     },
     "open to other users"},
    {"mode 0701", 0,
     [](const std::string &path, const std::string &) {
         mkdir(path.c_str(), 0700);
         chmod(path.c_str(), 0701);
     },
     "open to other users"},
    {"owned by another user", 1,
     [](const std::string &path, const std::string &) {
         mkdir(path.c_str(), 0700);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
     },
     "owned by uid 65534"},
};

// Kernel objects follow the session the environment names after every kind
// of edit: a value replaced, a variable removed, one added at the end, the
// last one removed and another added in its place (the array keeps its
// length), and a value set back to an earlier one. Also in a thread that bound an
// earlier session and sees the edits made by another.
TEST(RuntimeDir, ObjectsFollowEveryEnvironmentEdit)
{
    TestSession session;
    auto dir = [&](const char *name) {
        std::string d = session.Root + "/" + name;
        mkdir(d.c_str(), 0700);
        return d;
    };
    std::string a = dir("a"), b = dir("b"), c = dir("c"), x = dir("x"), y = dir("y");
    unsetenv("XDG_RUNTIME_DIR");

    // The worker binds the test's session first, then runs each check.
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    int done = 0, quit = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return job || quit; });
            if (quit)
                return;
            job();
            job = nullptr;
            done++;
            changed.notify_all();
        }
    });
    auto inWorker = [&](std::function<void()> check) {
        std::unique_lock<std::mutex> held(lock);
        int before = done;
        job = check;
        changed.notify_all();
        changed.wait(held, [&] { return done > before; });
    };
    // A new object is in the table of `runtime` (which had none before).
    auto createsIn = [](const std::string &runtime, const char *what) {
        uint32_t event = 0;
        EXPECT_EQ(EventCreate(&event, 0, 0), HostOk) << what << ": " << SessionLastError();
        EXPECT_EQ(access((runtime + "/objects").c_str(), F_OK), 0) << what << ": bound elsewhere";
    };

    struct Step {
        const char *What;
        std::function<void()> Edit;
        std::string Runtime;
    };
    const Step steps[] = {
        {"value replaced", [&] { setenv("TOLV_RUNTIME_DIR", a.c_str(), 1); }, a},
        {"removed, fallback added",
         [&] {
             unsetenv("TOLV_RUNTIME_DIR");
             setenv("XDG_RUNTIME_DIR", x.c_str(), 1);
             setenv("TOLV_TEST_FILLER", "1", 1);
         },
         x + "/tolv"},
        {"last removed, own added in its place",
         [&] {
             unsetenv("TOLV_TEST_FILLER");
             setenv("TOLV_RUNTIME_DIR", b.c_str(), 1);
         },
         b},
        {"removed, fallback replaced",
         [&] {
             unsetenv("TOLV_RUNTIME_DIR");
             setenv("XDG_RUNTIME_DIR", y.c_str(), 1);
         },
         y + "/tolv"},
        {"own added at the end", [&] { setenv("TOLV_RUNTIME_DIR", c.c_str(), 1); }, c},
    };
    uint32_t first = 0;
    inWorker([&] { EXPECT_EQ(EventCreate(&first, 0, 0), HostOk) << SessionLastError(); });
    EXPECT_EQ(EventCreate(&first, 0, 0), HostOk) << SessionLastError();
    uint32_t postedInA = 0;
    for (const Step &step : steps) {
        step.Edit();
        if (&step == &steps[0] || &step == &steps[2] || &step == &steps[4])
            inWorker([&] { createsIn(step.Runtime, step.What); });
        else
            createsIn(step.Runtime, step.What);
        // The other thread then sees the same session. (One more object in
        // the first, so that its posted event has no twin in the others.)
        uint32_t event = 0;
        if (&step == &steps[0])
            inWorker([&] { EXPECT_EQ(EventCreate(&event, 0, 0), HostOk); });
        inWorker([&] { EXPECT_EQ(EventCreate(&event, 0, 1), HostOk) << step.What; });
        EXPECT_EQ(EventWait(event, 0), HostOk) << step.What << ": the threads are bound to different sessions";
        if (&step == &steps[0])
            postedInA = event;
    }
    // Back to the first value, in both threads: the session was let go when
    // this process left it, and with no other process to keep it, it starts
    // afresh: the event posted there names nothing now.
    EXPECT_NE(EventWait(postedInA, 0), HostOk);
    setenv("TOLV_RUNTIME_DIR", a.c_str(), 1);
    EXPECT_EQ(EventWait(postedInA, 0), HostErrorInvalidHandle);
    inWorker([&] { EXPECT_EQ(EventWait(postedInA, 0), HostErrorInvalidHandle); });
    uint32_t again = 0;
    EXPECT_EQ(EventCreate(&again, 0, 1), HostOk) << "the fresh session serves";
    inWorker([&] { EXPECT_EQ(EventWait(again, 0), HostOk); });

    {
        std::lock_guard<std::mutex> held(lock);
        quit = 1;
    }
    changed.notify_all();
    worker.join();
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TOLV_RUNTIME_DIR", session.RuntimeDir.c_str(), 1);
}

TEST(RuntimeDir, UnsafeDirectoriesAreRefusedWithAReason)
{
    for (const RefusedDirCase &row : RefusedDirCases) {
        SCOPED_TRACE(row.Name);
        if (row.NeedsRoot && geteuid() != 0) {
            printf("skipped (needs root): %s\n", row.Name);
            continue;
        }
        TestSession session;
        std::string path = session.Root + "/unsafe";
        row.Make(path, session.Root);
        setenv("TOLV_RUNTIME_DIR", path.c_str(), 1);

        char out[4096] = "unchanged";
        EXPECT_EQ(SessionRuntimeDir(out, sizeof out), HostErrorSession);
        EXPECT_NE(std::string(SessionLastError()).find(row.Reason), std::string::npos) << SessionLastError();
        EXPECT_STREQ(out, "unchanged");

        void *address = nullptr;
        uint32_t segment = 0, fresh = 0;
        EXPECT_EQ(SegmentMap("probe", 4096, nullptr, &address, &segment, &fresh), HostErrorSession);
        EXPECT_EQ(address, nullptr);
        uint32_t slot, generation;
        EXPECT_EQ(SessionProcessSlot(&slot, &generation), HostErrorSession);
        // Nothing was created through the refused path.
        EXPECT_NE(access((path + "/probe").c_str(), F_OK), 0);
        EXPECT_NE(access((session.Root + "/target/probe").c_str(), F_OK), 0);
        setenv("TOLV_RUNTIME_DIR", session.RuntimeDir.c_str(), 1);
    }
}

// ---- Segments ---------------------------------------------------------------------

TEST(Segment, SharedWhileAUserLivesFreshOnceAllWereKilled)
{
    TestSession session;
    const uint32_t size = 8192;
    std::vector<unsigned char> image(size, 0x11);

    Child first;
    StartPeer(first, {"map", "shared", std::to_string(size), "0x5A"}, "fresh=");
    EXPECT_NE(first.Captured.find("fresh=1"), std::string::npos) << first.Captured;

    void *address;
    uint32_t segment, fresh = 9;
    ASSERT_EQ(SegmentMap("shared", size, image.data(), &address, &segment, &fresh), HostOk) << SessionLastError();
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(static_cast<unsigned char *>(address)[size - 1], 0x5A) << "sees the live user's data, not the image";

    // A different size while a user lives is refused rather than reused.
    void *other;
    uint32_t otherSegment;
    EXPECT_EQ(SegmentMap("shared", size * 2, nullptr, &other, &otherSegment, &fresh), HostErrorSession);
    EXPECT_NE(std::string(SessionLastError()).find("in use"), std::string::npos) << SessionLastError();
    EXPECT_EQ(SegmentUnmap(segment), HostOk);

    // A second peer joins, then both are killed: the next mapper starts over.
    Child second;
    StartPeer(second, {"map", "shared", std::to_string(size), "0x33"}, "fresh=");
    EXPECT_NE(second.Captured.find("fresh=0"), std::string::npos) << second.Captured;
    KillPeer(first);
    KillPeer(second);

    ASSERT_EQ(SegmentMap("shared", size, image.data(), &address, &segment, &fresh), HostOk) << SessionLastError();
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(memcmp(address, image.data(), size), 0);
    EXPECT_EQ(SegmentUnmap(segment), HostOk);

    // Now of another size: nobody uses it, so the new size is taken, zeroed.
    ASSERT_EQ(SegmentMap("shared", size / 2, nullptr, &address, &segment, &fresh), HostOk) << SessionLastError();
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(static_cast<unsigned char *>(address)[size / 2 - 1], 0);
    EXPECT_EQ(SegmentUnmap(segment), HostOk);
}

TEST(Segment, BadArgumentsAreRefused)
{
    TestSession session;
    void *address;
    uint32_t segment, fresh;
    const char *names[] = {"", ".", "..", "a/b", "../escape"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SegmentMap(name, 4096, nullptr, &address, &segment, &fresh), HostErrorInvalidParameter);
    }
    EXPECT_EQ(SegmentMap("ok", 0, nullptr, &address, &segment, &fresh), HostErrorInvalidParameter);
    EXPECT_EQ(SegmentUnmap(0), HostErrorInvalidHandle);
    EXPECT_EQ(SegmentUnmap(12345), HostErrorInvalidHandle);
}

// Every failing open, lock, truncate or map along the way gives a clean
// error, and the session still works afterwards with the right freshness.
TEST(Segment, InjectedFaultsFailCleanly)
{
    TestSession session;
    uint32_t failures = 0;
    for (uint32_t n = 1; n <= 20; n++) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        void *address = nullptr;
        uint32_t segment = 0, fresh = 0;
        FaultArm(n, EIO, 0);
        uint32_t rc = SegmentMap("faulty", 4096, nullptr, &address, &segment, &fresh);
        uint32_t hits = FaultHits();
        FaultDisarm();
        if (rc == HostOk) {
            EXPECT_EQ(hits, 0u);
            EXPECT_EQ(fresh, 1u);
            EXPECT_EQ(SegmentUnmap(segment), HostOk);
            break;
        }
        failures++;
        EXPECT_EQ(rc, HostErrorSession);
        EXPECT_EQ(hits, 1u);
        EXPECT_EQ(address, nullptr);
        EXPECT_STRNE(SessionLastError(), "");
        // The failed attempt left no claim: the next mapper starts fresh.
        ASSERT_EQ(SegmentMap("faulty", 4096, nullptr, &address, &segment, &fresh), HostOk) << SessionLastError();
        EXPECT_EQ(fresh, 1u);
        EXPECT_EQ(SegmentUnmap(segment), HostOk);
    }
    // Opens, locks, truncates and the map: every one of them was made to fail.
    EXPECT_GE(failures, 8u);
}

// ---- Process table ------------------------------------------------------------------

TEST(ProcessTable, SlotLivesAsLongAsItsProcess)
{
    TestSession session;
    uint32_t mySlot, myGeneration;
    ASSERT_EQ(SessionProcessSlot(&mySlot, &myGeneration), HostOk) << SessionLastError();
    uint32_t again, againGeneration;
    ASSERT_EQ(SessionProcessSlot(&again, &againGeneration), HostOk);
    EXPECT_EQ(again, mySlot);
    EXPECT_EQ(againGeneration, myGeneration);
    EXPECT_EQ(SessionProcessAlive(mySlot, myGeneration), 1u);
    EXPECT_EQ(SessionProcessAlive(mySlot, myGeneration + 1), 0u);
    EXPECT_EQ(SessionProcessAlive(100000, 1), 0u);

    Child peer;
    StartPeer(peer, {"slot"}, "\n");
    unsigned slot = 0, generation = 0;
    ASSERT_EQ(sscanf(peer.Captured.c_str(), "slot=%u gen=%u", &slot, &generation), 2) << peer.Captured;
    EXPECT_NE(slot, mySlot);
    EXPECT_EQ(SessionProcessAlive(slot, generation), 1u);
    EXPECT_EQ(SessionProcessAlive(slot, generation + 1), 0u);
    KillPeer(peer);
    EXPECT_EQ(SessionProcessAlive(slot, generation), 0u);

    // The freed slot is taken again under a new generation; the old one stays dead.
    Child next;
    StartPeer(next, {"slot"}, "\n");
    unsigned nextSlot = 0, nextGeneration = 0;
    ASSERT_EQ(sscanf(next.Captured.c_str(), "slot=%u gen=%u", &nextSlot, &nextGeneration), 2) << next.Captured;
    if (nextSlot == slot) {
        EXPECT_NE(nextGeneration, generation);
    }
    EXPECT_EQ(SessionProcessAlive(nextSlot, nextGeneration), 1u);
    EXPECT_EQ(SessionProcessAlive(slot, generation), 0u);
}

// A process that takes a dead one's slot holds the slot's lock a moment
// before it stores its new generation. A look at the dead one then must not
// find it alive (a start would refuse as "already running", naming the
// dead): it waits for the claimant, and never takes it for the old holder.
TEST(ProcessTable, SlotBeingTakenOverIsNotItsOldHolderAlive)
{
    TestSession session;
    uint32_t mySlot, myGeneration;
    ASSERT_EQ(SessionProcessSlot(&mySlot, &myGeneration), HostOk) << SessionLastError();
    Child dead;
    StartPeer(dead, {"slot"}, "\n");
    unsigned slot = 0, generation = 0;
    ASSERT_EQ(sscanf(dead.Captured.c_str(), "slot=%u gen=%u", &slot, &generation), 2) << dead.Captured;
    KillPeer(dead);

    std::string dir = session.Root + "/pause";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    PausePoints pause(dir);
    Child next;
    Spawn(next, {Peer(), "slot"}, {pause.Environment("slot-locked")});
    Arrival held;
    ASSERT_TRUE(pause.Next(&held, 10000)) << next.Captured;
    std::thread release([&] {
        usleep(100000);
        pause.Release(held);
    });
    EXPECT_EQ(SessionProcessAlive(slot, generation), 0u) << "the old holder, while its slot is being taken";
    release.join();
    ASSERT_TRUE(next.WaitForOutput("\n", 10000)) << next.Captured;
    unsigned nextSlot = 0, nextGeneration = 0;
    ASSERT_EQ(sscanf(next.Captured.c_str(), "slot=%u gen=%u", &nextSlot, &nextGeneration), 2) << next.Captured;
    EXPECT_EQ(nextSlot, slot) << "the lowest free slot: the dead one's";
    EXPECT_EQ(SessionProcessAlive(nextSlot, nextGeneration), 1u);
    EXPECT_EQ(SessionProcessAlive(slot, generation), 0u);
    KillPeer(next);
}

// A forked child shares the parent's open files, and so its locks; it must
// still get a slot of its own, and the parent must die with its own slot.
TEST(ProcessTable, ForkedChildTakesItsOwnSlot)
{
    TestSession session;
    uint32_t parentSlot, parentGeneration;
    ASSERT_EQ(SessionProcessSlot(&parentSlot, &parentGeneration), HostOk) << SessionLastError();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint32_t slot, generation;
        if (SessionProcessSlot(&slot, &generation) != HostOk)
            _exit(1);
        if (slot == parentSlot)
            _exit(2);
        if (SessionProcessAlive(parentSlot, parentGeneration) != 1)
            _exit(3);
        if (SessionProcessAlive(slot, generation) != 1)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTable, SessionSwitchTakesASlotInTheNewSession)
{
    uint32_t firstSlot, firstGeneration;
    {
        TestSession session;
        ASSERT_EQ(SessionProcessSlot(&firstSlot, &firstGeneration), HostOk) << SessionLastError();
    }
    TestSession session;
    uint32_t slot, generation;
    ASSERT_EQ(SessionProcessSlot(&slot, &generation), HostOk) << SessionLastError();
    EXPECT_EQ(SessionProcessAlive(slot, generation), 1u);
    EXPECT_EQ(access((session.RuntimeDir + "/processes.lock").c_str(), F_OK), 0);
}
