// Attach, detach and the request handoff across real processes. The test
// process looks into the library's shared record and, where a test needs a
// dispatcher, plays that part itself on a thread.
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/session.h"
#include "platform/window.h"
#include "service/state.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testsupport;

namespace {

uint32_t Posted(uint32_t event) { return EventWait(event, 0) == HostOk; }

struct AttachTest : ::testing::Test {
    TestSession Session;
    SharedSegment *Segment = nullptr;
    uint32_t SegmentHandle = 0;

    void SetUp() override
    {
        void *address = nullptr;
        uint32_t fresh = 0;
        // The same segment the loader maps for the library.
        ASSERT_EQ(SegmentMap("module-TOLV", sizeof(SharedSegment), &SharedInitialImage, &address, &SegmentHandle,
                             &fresh),
                  HostOk);
        EXPECT_EQ(fresh, 1u);
        Segment = static_cast<SharedSegment *>(address);
    }
    void TearDown() override { SegmentUnmap(SegmentHandle); }
    SharedServiceState &State() { return Segment->State; }
};

uint32_t NoReply(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

} // namespace

TEST_F(AttachTest, FirstCreatesLaterOpenLastStops)
{
    Child first, second;
    Spawn(first, {BinPath("helper_tolv_client"), "hold", "2500"});
    ASSERT_TRUE(first.WaitForOutput("attached", 10000)) << first.Captured;
    EXPECT_EQ(State().AttachCount, 1u);

    // The first attach created all seven; AnswerEvent alone starts posted.
    const uint32_t events[] = {State().RequestEvent, State().PlayerEvent, State().AnswerEvent, State().ReadyEvent};
    const uint32_t mutexes[] = {State().PlaybackMutex, State().DeviceMutex, State().HookMutex};
    for (uint32_t e : events)
        ASSERT_EQ(EventOpen(e), HostOk);
    for (uint32_t m : mutexes)
        ASSERT_EQ(MutexOpen(m), HostOk);
    EXPECT_FALSE(Posted(State().RequestEvent));
    EXPECT_FALSE(Posted(State().PlayerEvent));
    EXPECT_TRUE(Posted(State().AnswerEvent));
    EXPECT_FALSE(Posted(State().ReadyEvent));
    for (uint32_t m : mutexes) {
        EXPECT_EQ(MutexLock(m, 0), HostOk) << "created unowned";
        MutexUnlock(m);
    }

    Spawn(second, {BinPath("helper_tolv_client"), "hold", "300"});
    ASSERT_TRUE(second.WaitForOutput("attached", 10000));
    EXPECT_EQ(State().AttachCount, 2u);
    EXPECT_EQ(State().RequestEvent, events[0]) << "a later attach opens, it does not create";
    EXPECT_EQ(State().HookMutex, mutexes[2]);
    ASSERT_EQ(second.Wait(10000), 0);
    EXPECT_EQ(State().AttachCount, 1u);
    EXPECT_EQ(State().DispatcherRunning, 1u) << "a detach that leaves others attached stops nothing";
    EXPECT_EQ(State().PlayerRunning, 1u);
    EXPECT_FALSE(Posted(State().RequestEvent));

    // A window of ours stands in for the notification window.
    uint32_t anchor = WindowInitialize(0);
    uint32_t queue = WindowQueueCreate(anchor, 0);
    ASSERT_TRUE(WindowClassRegister(anchor, "TestNotify", NoReply, 0, 8));
    uint32_t window = WindowCreate(WindowObjectRoot, "TestNotify", "", 0, 0, 0, 0, 0, WindowObjectRoot,
                                   WindowPlaceTop, 1, nullptr, nullptr);
    ASSERT_NE(window, 0u);
    State().NotifyWindow = window;
    State().ServiceProcessId = 4242;

    ASSERT_EQ(first.Wait(10000), 0);
    EXPECT_EQ(State().AttachCount, 0u);
    EXPECT_EQ(State().DispatcherRunning, 0u);
    EXPECT_EQ(State().PlayerRunning, 0u);
    EXPECT_TRUE(Posted(State().RequestEvent));
    EXPECT_TRUE(Posted(State().PlayerEvent));
    EXPECT_EQ(State().ServiceProcessId, 4242u) << "never cleared";
    // The quit message was posted ahead of this one.
    ASSERT_TRUE(WindowPostMessage(window, MessageUser, 0, 0));
    QueueMessage message{};
    EXPECT_EQ(WindowGetMessage(anchor, &message, 0, 0, 0), 0u);
    EXPECT_EQ(message.Message, uint32_t(MessageQuit));

    WindowDestroy(window);
    WindowQueueDestroy(queue);
    WindowTerminate(anchor);
    for (uint32_t e : events)
        EventClose(e);
    for (uint32_t m : mutexes)
        MutexClose(m);
}

// The last detach posts the quit message even to window 0, harmlessly.
TEST_F(AttachTest, LastDetachWithoutWindow)
{
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hold", "0"}, &output), 0) << output;
    EXPECT_NE(output.find("freed"), std::string::npos);
    EXPECT_EQ(State().AttachCount, 0u);
    EXPECT_EQ(State().DispatcherRunning, 0u);
}

// Many processes attaching and detaching at once never lose a count.
TEST_F(AttachTest, ConcurrentAttachesKeepTheCount)
{
    Child holder;
    Spawn(holder, {BinPath("helper_tolv_client"), "hold", "4000"});
    ASSERT_TRUE(holder.WaitForOutput("attached", 10000));
    std::vector<Child> clients(12);
    for (Child &c : clients)
        Spawn(c, {BinPath("helper_tolv_client"), "hold", "50"});
    for (Child &c : clients)
        EXPECT_EQ(c.Wait(20000), 0) << c.Captured;
    EXPECT_EQ(State().AttachCount, 1u);
    EXPECT_EQ(State().DispatcherRunning, 1u);
}

// ---- The handoff, with this process playing the dispatcher -------------------------------

struct HandoffTest : ::testing::Test {
    TestSession Session;
    uint32_t Module = 0;
    SharedSegment *Segment = nullptr;
    SharedServiceState *State = nullptr;

    void SetUp() override
    {
        char fail[260];
        ASSERT_EQ(ModuleLoad(fail, sizeof fail, "TOLV", &Module), HostOk) << fail;
        void *record = nullptr;
        ASSERT_EQ(ModuleQueryProc(Module, "HostModuleRecord", &record), HostOk);
        Segment = *reinterpret_cast<SharedSegment **>(static_cast<ModuleRecord *>(record)->SharedData);
        State = &Segment->State;
    }
    void TearDown() override { ModuleFree(Module); }

    // Serves `count` requests: each answered `handled` after `delayMs`.
    std::thread FakeDispatcher(int count, uint32_t handled, int delayMs, std::vector<uint32_t> *codes,
                               std::atomic<int> *overlaps)
    {
        return std::thread([=, this] {
            for (int i = 0; i < count; i++) {
                EventWait(State->RequestEvent, -1);
                EventReset(State->RequestEvent);
                uint32_t number = Segment->RequestSequence;
                codes->push_back(State->RequestCode);
                State->RequestHandled = 0;
                usleep(useconds_t(delayMs) * 1000);
                // Another handoff posting while this one is served would
                // mean the hook mutex let two through.
                if (EventWait(State->RequestEvent, 0) == HostOk)
                    (*overlaps)++;
                State->RequestHandled = handled;
                Segment->AnswerWord = (number << 1) | handled;
                EventPost(State->AnswerEvent);
            }
        });
    }
};

TEST_F(HandoffTest, FirstHandoffWaitsForARealAnswer)
{
    ASSERT_TRUE(Posted(State->AnswerEvent)) << "created posted";
    std::vector<uint32_t> codes;
    std::atomic<int> overlaps{0};
    std::thread dispatcher = FakeDispatcher(1, 1, 60, &codes, &overlaps);
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "1013"}, &output), 0);
    dispatcher.join();
    HookAnswer a = ParseHookAnswer(output);
    EXPECT_EQ(a.Answer, 1u) << "a stale posted answer would have given the initial 0: " << output;
    EXPECT_GE(a.TookMs, 50.0);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], 1013u);
}

TEST_F(HandoffTest, DeclinedAnswerIsZero)
{
    std::vector<uint32_t> codes;
    std::atomic<int> overlaps{0};
    std::thread dispatcher = FakeDispatcher(1, 0, 0, &codes, &overlaps);
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "42"}, &output), 0);
    dispatcher.join();
    EXPECT_EQ(ParseHookAnswer(output).Answer, 0u) << output;
}

TEST_F(HandoffTest, SilentDispatcherCostsTwoHundredMsAndAnswersOne)
{
    State->DispatcherRunning = 0;
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "5"}, &output), 0);
    HookAnswer a = ParseHookAnswer(output);
    EXPECT_EQ(a.Answer, 1u);
    EXPECT_GE(a.TookMs, 190.0);
    EXPECT_LT(a.TookMs, 1500.0);
    // The request stays for the dispatcher's next look.
    EXPECT_EQ(State->RequestCode, 5u);
    EXPECT_EQ(State->DispatcherRunning, 1u);
    EXPECT_TRUE(Posted(State->RequestEvent));
    EXPECT_EQ(State->RequestHandled, 1u);
}

TEST_F(HandoffTest, TwoProcessesAreServedOneAfterTheOther)
{
    std::vector<uint32_t> codes;
    std::atomic<int> overlaps{0};
    std::thread dispatcher = FakeDispatcher(2, 1, 120, &codes, &overlaps);
    Child a, b;
    Spawn(a, {BinPath("helper_tolv_client"), "hook", "11"});
    Spawn(b, {BinPath("helper_tolv_client"), "hook", "12"});
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);
    dispatcher.join();
    HookAnswer x = ParseHookAnswer(a.Captured), y = ParseHookAnswer(b.Captured);
    EXPECT_EQ(x.Answer, 1u);
    EXPECT_EQ(y.Answer, 1u);
    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0], codes[1]);
    // The later of the two waited for the earlier one's whole handoff.
    EXPECT_GE(std::max(x.TookMs, y.TookMs), 230.0);
}

// A hook that times out leaves its request pending; when the dispatcher
// later answers that request, a newer hook waiting by then must not take the
// old answer for its own: it waits for the answer to its own request.
TEST_F(HandoffTest, AnAnswerToAnEarlierRequestDoesNotAnswerANewerOne)
{
    std::vector<uint32_t> codes;
    std::thread dispatcher([this, &codes] {
        EventWait(State->RequestEvent, -1);
        EventReset(State->RequestEvent);
        uint32_t first = Segment->RequestSequence;
        codes.push_back(State->RequestCode);
        // Answer the first (handled) only once the newer handoff waits.
        while (Segment->RequestSequence == first)
            usleep(1000);
        usleep(20000);
        State->RequestHandled = 1;
        Segment->AnswerWord = (first << 1) | 1;
        EventPost(State->AnswerEvent);
        // Then serve the newer one, declined.
        EventWait(State->RequestEvent, -1);
        EventReset(State->RequestEvent);
        uint32_t second = Segment->RequestSequence;
        codes.push_back(State->RequestCode);
        usleep(30000);
        State->RequestHandled = 0;
        Segment->AnswerWord = (second << 1) | 0;
        EventPost(State->AnswerEvent);
    });
    Child older, newer;
    Spawn(older, {BinPath("helper_tolv_client"), "hook", "5"});
    ASSERT_TRUE(older.WaitForOutput("answer", 10000));
    Spawn(newer, {BinPath("helper_tolv_client"), "hook", "6"});
    ASSERT_EQ(older.Wait(), 0);
    ASSERT_EQ(newer.Wait(), 0);
    dispatcher.join();
    EXPECT_EQ(ParseHookAnswer(older.Captured).Answer, 1u) << "timed out";
    EXPECT_EQ(ParseHookAnswer(newer.Captured).Answer, 0u) << "its own answer, not the older request's 1";
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[1], 6u) << "the newer request was served";
}
