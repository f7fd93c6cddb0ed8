// SPDX-License-Identifier: MIT
// Object windows and message queues across processes: messages posted from
// another process reach the window procedure in order; quit ends the loop
// without being dispatched, after what was queued ahead of it; posts to 0, to
// a destroyed window, to a window of a dead process or into a full queue fail
// and change nothing.
#include "platform/window/window.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace testsupport;

namespace {

struct Received {
    uint32_t Window, Message, Param1, Param2;
};
std::vector<Received> Log;   // written by the window procedure on the test's thread

uint32_t RecordingProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2)
{
    Log.push_back({window, message, param1, param2});
    return message + 1;
}

// One thread's window use: anchor, queue, class and an object window, made as
// the notification window thread makes its own.
struct WindowTest : ::testing::Test {
    TestSession Session;
    uint32_t Anchor = 0, Queue = 0, Window = 0;

    void SetUp() override
    {
        Log.clear();
        Anchor = WindowInitialize(0);
        ASSERT_NE(Anchor, 0u);
        Queue = WindowQueueCreate(Anchor, 0);
        ASSERT_NE(Queue, 0u);
        ASSERT_TRUE(WindowQueueExemptShutdown(Queue, 1));
        ASSERT_TRUE(WindowClassRegister(WindowQueryAnchor(WindowDesktop), "TestRecorder", RecordingProc, 0, 8));
        Window = MakeWindow();
        ASSERT_NE(Window, 0u);
    }
    void TearDown() override
    {
        if (Window)
            WindowDestroy(Window);
        WindowQueueDestroy(Queue);
        WindowTerminate(Anchor);
    }
    uint32_t MakeWindow()
    {
        return WindowCreate(WindowObjectRoot, "TestRecorder", "", WindowStyleVisible, 0, 0, 0, 0, WindowObjectRoot,
                            WindowPlaceTop, 1, nullptr, nullptr);
    }
    // Gets and dispatches until quit; returns how many were dispatched.
    size_t RunLoop()
    {
        QueueMessage m;
        size_t dispatched = 0;
        while (WindowGetMessage(Anchor, &m, 0, 0, 0)) {
            WindowDispatchMessage(Anchor, &m);
            dispatched++;
        }
        EXPECT_EQ(m.Message, MessageQuit);
        return dispatched;
    }
};

TEST_F(WindowTest, PostsFromAnotherProcessArriveInOrderAndQuitIsNotDispatched)
{
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_window_poster"), std::to_string(Window), "20", "quit"}, &output), 0);
    EXPECT_NE(output.find("posted 21 0"), std::string::npos) << output;
    int64_t before = MonotonicNs();
    EXPECT_EQ(RunLoop(), 20u);
    EXPECT_LT(MonotonicNs() - before, 1000 * 1000000LL);
    ASSERT_EQ(Log.size(), 20u);
    for (uint32_t i = 0; i < Log.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Log[i].Window, Window);
        EXPECT_EQ(Log[i].Message, MessageUser + i);
        EXPECT_EQ(Log[i].Param1, i);
        EXPECT_NE(Log[i].Param2, uint32_t(getpid())) << "posted by the other process";
    }
}

TEST_F(WindowTest, GetMessageBlocksUntilAPostArrives)
{
    Child poster;
    std::thread late([&] {
        usleep(150 * 1000);
        Spawn(poster, {BinPath("helper_window_poster"), std::to_string(Window), "1", "quit"});
    });
    int64_t start = MonotonicNs();
    QueueMessage m;
    ASSERT_TRUE(WindowGetMessage(Anchor, &m, 0, 0, 0));
    int64_t waitedMs = (MonotonicNs() - start) / 1000000;
    late.join();
    EXPECT_GE(waitedMs, 140);
    EXPECT_LE(waitedMs, 3000);
    EXPECT_EQ(m.Message, MessageUser);
    EXPECT_EQ(WindowDispatchMessage(Anchor, &m), MessageUser + 1) << "the procedure's reply";
    EXPECT_EQ(WindowGetMessage(Anchor, &m, 0, 0, 0), 0u);
    EXPECT_EQ(poster.Wait(), 0);
}

TEST_F(WindowTest, MessagesAheadOfQuitAreDispatchedFirstAndQuitNeverIs)
{
    ASSERT_TRUE(WindowPostMessage(Window, 0x0501, 0, 1));
    ASSERT_TRUE(WindowPostMessage(Window, MessageUser, 0, 0));
    ASSERT_TRUE(WindowPostMessage(Window, MessageQuit, 0, 0));
    ASSERT_TRUE(WindowPostMessage(Window, MessageUser + 5, 0, 0));   // behind quit: stays queued
    EXPECT_EQ(RunLoop(), 2u);
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[0].Message, 0x0501u);
    EXPECT_EQ(Log[1].Message, MessageUser);
    // Dispatching quit by hand still does not reach the procedure.
    QueueMessage quit = {Window, MessageQuit, 0, 0, 0};
    EXPECT_EQ(WindowDispatchMessage(Anchor, &quit), 0u);
    EXPECT_EQ(Log.size(), 2u);
    QueueMessage m;
    ASSERT_TRUE(WindowGetMessage(Anchor, &m, 0, 0, 0));
    EXPECT_EQ(m.Message, MessageUser + 5);
}

TEST_F(WindowTest, FailedPostsChangeNothing)
{
    // Fill the queue to its default size of 64.
    uint32_t accepted = 0;
    while (accepted < 1000 && WindowPostMessage(Window, MessageUser + accepted, accepted, 0))
        accepted++;
    EXPECT_EQ(accepted, 64u);

    uint32_t gone = MakeWindow();
    ASSERT_NE(gone, 0u);
    ASSERT_TRUE(WindowDestroy(gone));
    uint32_t reused = MakeWindow();   // may take the destroyed window's slot

    Child owner;
    Spawn(owner, {BinPath("helper_window_owner")});
    ASSERT_TRUE(owner.WaitForOutput("\n", 10000)) << owner.Captured;
    uint32_t dead = 0;
    ASSERT_EQ(sscanf(owner.Captured.c_str(), "window %u", &dead), 1) << owner.Captured;
    Signal(owner, SIGKILL);
    owner.Wait();

    struct Case {
        const char *Name;
        uint32_t Window;
    } cases[] = {
        {"window 0", 0},
        {"the desktop", WindowDesktop},
        {"a full queue", Window},
        {"a destroyed window", gone},
        {"a window of a killed process", dead},
        {"not a window handle", Queue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(WindowPostMessage(c.Window, MessageUser + 999, 0, 0));
    }
    // Exactly the 64 accepted messages, in order.
    for (uint32_t i = 0; i < accepted; i++) {
        QueueMessage m;
        ASSERT_TRUE(WindowGetMessage(Anchor, &m, 0, 0, 0));
        EXPECT_EQ(m.Message, MessageUser + i);
        WindowDispatchMessage(Anchor, &m);
    }
    ASSERT_TRUE(WindowPostMessage(reused, MessageQuit, 0, 0)) << "the new window works";
    QueueMessage m;
    EXPECT_EQ(WindowGetMessage(Anchor, &m, 0, 0, 0), 0u);
    EXPECT_EQ(m.Window, reused);
    EXPECT_EQ(Log.size(), size_t(accepted));
    WindowDestroy(reused);
}

TEST_F(WindowTest, DestroyDropsQueuedMessagesOfThatWindowOnly)
{
    uint32_t other = MakeWindow();
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(WindowPostMessage(other, MessageUser + 1, 0, 0));
    ASSERT_TRUE(WindowPostMessage(Window, MessageUser + 2, 0, 0));
    ASSERT_TRUE(WindowPostMessage(other, MessageUser + 3, 0, 0));
    ASSERT_TRUE(WindowDestroy(other));
    EXPECT_FALSE(WindowDestroy(other)) << "destroyed twice";
    ASSERT_TRUE(WindowPostMessage(Window, MessageQuit, 0, 0));
    EXPECT_EQ(RunLoop(), 1u);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].Message, MessageUser + 2);
}

TEST_F(WindowTest, AnchorsQueuesAndClasses)
{
    EXPECT_NE(WindowQueryAnchor(WindowDesktop), 0u);
    EXPECT_EQ(WindowQueryAnchor(Window), Anchor);
    EXPECT_EQ(WindowInitialize(0), Anchor) << "one anchor per thread";
    EXPECT_EQ(WindowQueueCreate(Anchor, 0), 0u) << "one queue per thread";
    EXPECT_EQ(WindowDefaultProc(Window, 0x1234, 1, 2), 0u);
    EXPECT_FALSE(WindowClassRegister(Anchor, "", RecordingProc, 0, 0));
    EXPECT_FALSE(WindowClassRegister(Anchor, "NoProc", nullptr, 0, 0));
    EXPECT_EQ(WindowCreate(WindowObjectRoot, "NeverRegistered", "", 0, 0, 0, 0, 0, WindowObjectRoot, WindowPlaceTop,
                           1, nullptr, nullptr),
              0u);

    // Another thread has its own anchor; without a queue it can create no
    // window, and it cannot read this thread's queue.
    uint32_t otherAnchor = 0, otherWindow = 1, otherGet = 1;
    std::thread t([&] {
        otherAnchor = WindowInitialize(0);
        otherWindow = MakeWindow();
        QueueMessage m;
        otherGet = WindowGetMessage(Anchor, &m, 0, 0, 0);
        WindowTerminate(otherAnchor);
    });
    t.join();
    EXPECT_NE(otherAnchor, 0u);
    EXPECT_NE(otherAnchor, Anchor);
    EXPECT_EQ(otherWindow, 0u);
    EXPECT_EQ(otherGet, 0u);
}

TEST_F(WindowTest, GetMessageFilters)
{
    uint32_t other = MakeWindow();
    ASSERT_TRUE(WindowPostMessage(other, MessageUser + 1, 0, 0));
    ASSERT_TRUE(WindowPostMessage(Window, 0x0501, 0, 0));
    ASSERT_TRUE(WindowPostMessage(Window, MessageUser + 2, 0, 0));
    QueueMessage m;
    ASSERT_TRUE(WindowGetMessage(Anchor, &m, Window, MessageUser, MessageUser + 10));
    EXPECT_EQ(m.Message, MessageUser + 2);
    ASSERT_TRUE(WindowGetMessage(Anchor, &m, Window, 0, 0));
    EXPECT_EQ(m.Message, 0x0501u);
    ASSERT_TRUE(WindowGetMessage(Anchor, &m, 0, 0, 0));
    EXPECT_EQ(m.Window, other);
    WindowDestroy(other);
}

} // namespace
