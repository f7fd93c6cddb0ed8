// SPDX-License-Identifier: MIT
// The device notification window of the running service: a device lost to
// another program is closed once, by the window's thread, on the dispatch of
// its own message; other notices change nothing; the quit message of the last
// detach ends the thread and destroys the window. The notice procedure is
// also called directly over a window of the test's own.
#include "output/notify.h"
#include "tests/recorder_fixture.h"

#include <sys/stat.h>

namespace {

struct NotifyTest : RecorderTest {
    void SetUp() override
    {
        RecorderTest::SetUp();
        Wave("ONE.WAV");
        Profile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n10=C:\\ONE.WAV#one#40\n");
    }
};

bool ThreadAlive(uint32_t id)
{
    struct stat st;
    return id != 0 && stat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

} // namespace

// Another program takes the device mid-play: exactly one close, sent from
// the window's thread, and the owned wave is released.
TEST_F(NotifyTest, LostDeviceIsClosedOnceByTheWindowThread)
{
    Script("playms=4000,lose=60");
    ASSERT_TRUE(StartService());
    int64_t start = MonotonicNs();
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    std::vector<Command> log = WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_LT((MonotonicNs() - start) / 1000000, 3000) << "closed on the loss, not at the play's end";
    usleep(50000);
    log = Log();
    ASSERT_EQ(Sequence(log), "open set play played close") << Describe(log);
    EXPECT_EQ(log[3]["how"], "lost-close");
    EXPECT_EQ(log[4].Num("tid"), State->NotifyWindowThreadId.load()) << "closed by the window, not the player";
    EXPECT_EQ(log[4].Num("dev"), log[0].Num("newdev"));
    EXPECT_FALSE(ElementOpen(log[0].Num("element")));
    // The device works for the next alarm.
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    WaitFor("close", 2);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Only(Log(), "close").back().Num("tid"), State->PlayerThreadId.load());
}

// A cached wave lost with its device stays with its slot and plays again.
TEST_F(NotifyTest, LostDeviceKeepsACachedWave)
{
    Profile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n3=C:\\ONE.WAV#one#40\n");
    Script("playms=4000,lose=40");
    ASSERT_TRUE(StartService());
    ASSERT_EQ(WindowAlarm(1, 3), 1u);
    WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    std::vector<Command> log = Log();
    ASSERT_EQ(Sequence(log), "open set play played close") << Describe(log);
    EXPECT_EQ(log[4].Num("tid"), State->NotifyWindowThreadId.load());
    uint32_t handle = log[0].Num("element");
    EXPECT_TRUE(ElementOpen(handle)) << "the device loss does not close the slot's wave";
    ASSERT_EQ(WindowAlarm(1, 3), 1u);
    WaitFor("close", 2);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Only(Log(), "open").back().Num("element"), handle);
    EXPECT_EQ(Only(Log(), "played").back()["how"], "end");
}

// Notices whose second parameter does not say "losing" are answered and
// ignored: the play runs to its end and only the player closes.
TEST_F(NotifyTest, OtherNoticesChangeNothing)
{
    const char *scripts[] = {"playms=300,notice=2@40", "playms=300,notice=0x10002@40", "playms=300,notice=0@40",
                             "playms=300,notice=0xFFFF@40"};
    ASSERT_TRUE(StartService());
    size_t closes = 0;
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        Script(script);
        ASSERT_EQ(WindowAlarm(1, 10), 1u);
        std::vector<Command> log = WaitFor("close", ++closes);
        ASSERT_TRUE(WaitIdle());
        log = Log();
        std::vector<Command> played = Only(log, "played"), close = Only(log, "close");
        ASSERT_EQ(close.size(), closes) << Describe(log);
        EXPECT_EQ(played.back()["how"], "end");
        EXPECT_EQ(close.back().Num("tid"), State->PlayerThreadId.load());
    }
}

// Its own message with no device open sends no close; the quit message then
// ends the thread after the window is destroyed.
TEST_F(NotifyTest, OwnMessageWithoutDeviceAndQuit)
{
    ASSERT_TRUE(StartService());
    uint32_t window = State->NotifyWindow, thread = State->NotifyWindowThreadId;
    ASSERT_TRUE(ThreadAlive(thread));
    ASSERT_TRUE(WindowPostMessage(window, MessageUser, 0, 0));
    ASSERT_TRUE(WindowPostMessage(window, MciNotifyPassing, 0, MciLosingUse));
    // A play after them shows the window served both before it: still one close.
    Script("playms=100");
    usleep(50000);
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Sequence(Log()), "open set play played close") << Describe(Log());
    StopService();
    EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(thread); }, 5000)) << "the quit message ends the thread";
    EXPECT_FALSE(WindowPostMessage(window, MessageUser, 0, 0)) << "the window is destroyed";
}

// The procedure itself, over a window and queue of this thread.
TEST(NotifyProcTest, OnlyALosingNoticePostsTheCloseMessage)
{
    TestSession session;
    uint32_t anchor = WindowInitialize(0);
    uint32_t queue = WindowQueueCreate(anchor, 0);
    ASSERT_TRUE(WindowClassRegister(anchor, "ProcTest", NotifyWindowProc, 0, 8));
    uint32_t window = WindowCreate(WindowObjectRoot, "ProcTest", "", 0, 0, 0, 0, 0, WindowObjectRoot,
                                   WindowPlaceTop, 1, nullptr, nullptr);
    ASSERT_NE(window, 0u);
    struct Case {
        uint32_t Param2;
        bool Posts;
    } cases[] = {{1, true}, {0x00050001, true}, {2, false}, {0, false}, {0x00010000, false}, {0xFFFF, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Param2);
        EXPECT_EQ(NotifyWindowProc(window, MciNotifyPassing, 7, c.Param2), 1u);
        // A marker behind whatever the notice posted.
        ASSERT_TRUE(WindowPostMessage(window, 0x1234, 0, 0));
        QueueMessage m{};
        ASSERT_NE(WindowGetMessage(anchor, &m, 0, 0, 0), 0u);
        if (c.Posts) {
            // Fatal: with the close message missing, the next get would wait
            // on an empty queue for ever.
            ASSERT_EQ(m.Message, uint32_t(MessageUser));
            EXPECT_EQ(m.Param1, 0u);
            EXPECT_EQ(m.Param2, 0u);
            EXPECT_EQ(m.Window, window);
            ASSERT_NE(WindowGetMessage(anchor, &m, 0, 0, 0), 0u);
        }
        EXPECT_EQ(m.Message, 0x1234u) << "nothing else was posted";
    }
    WindowDestroy(window);
    WindowQueueDestroy(queue);
    WindowTerminate(anchor);
}

// A service detach that came before the window existed posted its quit to
// window 0; a window thread starting after it sees the stop in the run
// flags and ends instead of waiting for a quit that never comes.
TEST(NotifyThreadTest, StartedAfterTheLastDetachEndsByItself)
{
    TestSession session;
    static SharedSegment segment;
    memcpy(static_cast<void *>(&segment), static_cast<const void *>(&SharedInitialImage), sizeof segment);
    SharedData = &segment;
    Shared = &segment.State;
    ResetProcessLocalState();
    Shared->DispatcherRunning = 0;
    Shared->PlayerRunning = 0;
    uint32_t thread = 0;
    ASSERT_EQ(ThreadCreate(&thread, NotifyWindowThread, ServiceStackBytes), HostOk);
    EXPECT_EQ(ThreadWaitEnd(thread, 5000), HostOk);
    EXPECT_EQ(Shared->NotifyWindow, 0u) << "the window was destroyed";
}
