// SPDX-License-Identifier: MIT
// Attach, detach and the request handoff across real processes. The test
// process looks into the library's shared record and, where a test needs a
// dispatcher, plays that part itself on a thread.
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"
#include "service/service.h"
#include "record/state.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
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

TEST_F(AttachTest, FirstCreatesLaterOpenNoneStopsAnotherService)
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

    // The last detach of a process that runs no service threads has none to
    // stop: a service elsewhere (whose own detach stops it) is left alone,
    // also when the count was brought to 0 wrongly.
    ASSERT_EQ(first.Wait(10000), 0);
    EXPECT_EQ(State().AttachCount, 0u);
    EXPECT_EQ(State().DispatcherRunning, 1u);
    EXPECT_EQ(State().PlayerRunning, 1u);
    EXPECT_FALSE(Posted(State().RequestEvent));
    EXPECT_FALSE(Posted(State().PlayerEvent));
    EXPECT_EQ(State().ServiceProcessId, 4242u) << "never cleared";
    // No quit message went ahead of this one.
    ASSERT_TRUE(WindowPostMessage(window, MessageUser, 0, 0));
    QueueMessage message{};
    EXPECT_NE(WindowGetMessage(anchor, &message, 0, 0, 0), 0u);
    EXPECT_EQ(message.Message, uint32_t(MessageUser));

    WindowDestroy(window);
    WindowQueueDestroy(queue);
    WindowTerminate(anchor);
    for (uint32_t e : events)
        EventClose(e);
    for (uint32_t m : mutexes)
        MutexClose(m);
}

// A lone client's attach and detach, with no window and no service: the
// detach frees the library and stops nothing.
TEST_F(AttachTest, LastDetachWithoutWindow)
{
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hold", "0"}, &output), 0) << output;
    EXPECT_NE(output.find("freed"), std::string::npos);
    EXPECT_EQ(State().AttachCount, 0u);
    EXPECT_EQ(State().DispatcherRunning, 1u);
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
    std::thread dispatcher = FakeDispatcher(2, 1, 60, &codes, &overlaps);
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
    // The later of the two waited for the earlier one's whole handoff: it
    // ended at least two dispatcher turns (60 ms each) after the one served
    // first began, wherever each process happened to start its call.
    const HookAnswer &first = codes[0] == 11 ? x : y, &second = codes[0] == 11 ? y : x;
    EXPECT_EQ(second.By, "service") << "its own answer, within its time limit";
    EXPECT_GE(second.StartMs + second.TookMs, first.StartMs + 2 * 60 - 0.2)
        << "first began " << first.StartMs << " took " << first.TookMs << "; second began " << second.StartMs
        << " took " << second.TookMs;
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

// ---- Hand-over of the hook mutex: arrival order, dead and stopped processes ----------------

// Truth value: process `pid` sleeps in the kernel on a futex (FUTEX_WAIT or
// FUTEX_WAIT_BITSET), which is how a raiser that has not reached the
// hand-over waits for the hook mutex: its turn is a futex word.
bool WaitsForLock(pid_t pid)
{
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    unsigned long number = 0, address = 0, op = 0;
    if (sscanf(text.c_str(), "%lu 0x%lx 0x%lx", &number, &address, &op) != 3)
        return false;
    op &= 127;   // without the private and clock flags
    return number == SYS_futex && (op == 0 || op == 9);
}

bool WaitUntilWaitsForLock(Child &child, int timeoutMs = 10000)
{
    int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
    while (!WaitsForLock(child.Pid)) {
        if (MonotonicNs() > end)
            return false;
        usleep(1000);
    }
    return true;
}

// Serves one request on this thread, answered `handled`; returns its code.
uint32_t ServeOne(SharedSegment *segment, uint32_t handled)
{
    SharedServiceState *state = &segment->State;
    EventWait(state->RequestEvent, -1);
    EventReset(state->RequestEvent);
    uint32_t number = segment->RequestSequence;
    uint32_t code = state->RequestCode;
    state->RequestHandled = handled;
    segment->AnswerWord = (number << 1) | handled;
    EventPost(state->AnswerEvent);
    return code;
}

// Every answer a client printed ("answer CODE ANSWER ...").
std::vector<uint32_t> AnswersOf(const std::string &output)
{
    std::vector<uint32_t> answers;
    size_t at = 0;
    while ((at = output.find("answer ", at)) != std::string::npos) {
        unsigned code = 0, answer = 99;
        sscanf(output.c_str() + at, "answer %u %u", &code, &answer);
        answers.push_back(answer);
        at += 7;
    }
    return answers;
}

// 16 processes raising alarms at once, each served 2 ms: a raiser that
// unlocks cannot take the mutex back ahead of those already waiting, so
// when the first of them has had all its alarms served, every other has had
// most of its own (a lock that lets the unlocker barge serves one raiser
// after another instead). Counted from the dispatcher's order of service.
TEST_F(HandoffTest, SixteenRaisersAreServedInArrivalOrder)
{
    const int raisers = 16, each = 12;
    std::vector<uint32_t> codes;
    std::atomic<int> overlaps{0};
    std::thread dispatcher = FakeDispatcher(raisers * each, 0, 2, &codes, &overlaps);
    std::vector<Child> clients(raisers);
    for (int i = 0; i < raisers; i++)
        Spawn(clients[size_t(i)], {BinPath("helper_tolv_client"), "burst", std::to_string(each), std::to_string(100 + i)});
    for (Child &c : clients)
        ASSERT_TRUE(c.WaitForOutput("attached", 20000)) << c.Captured;
    for (Child &c : clients)
        Signal(c, SIGUSR1);
    for (Child &c : clients)
        EXPECT_EQ(c.Wait(60000), 0) << c.Captured;
    dispatcher.join();
    EXPECT_EQ(overlaps, 0);
    for (Child &c : clients) {
        std::vector<uint32_t> answers = AnswersOf(c.Captured);
        EXPECT_EQ(answers, std::vector<uint32_t>(each, 0u)) << "every call waited for its own answer: " << c.Captured;
    }
    ASSERT_EQ(codes.size(), size_t(raisers * each));
    // Where the first raiser to be done had its last alarm served.
    size_t firstDone = codes.size();
    for (int i = 0; i < raisers; i++) {
        size_t last = 0;
        for (size_t n = 0; n < codes.size(); n++)
            if (codes[n] == uint32_t(100 + i))
                last = n;
        firstDone = std::min(firstDone, last);
    }
    for (int i = 0; i < raisers; i++) {
        size_t served = 0;
        for (size_t n = 0; n <= firstDone; n++)
            served += codes[n] == uint32_t(100 + i);
        EXPECT_GE(served, size_t(each / 2)) << "raiser " << i << " when the first was done (at " << firstDone << ")";
    }
}

// A process killed while it holds the mutex, and one killed while it waits
// in line, do not stop the line: the raiser behind them gets the mutex within
// its time limit and its request is really served (its answer is the
// dispatcher's 0, not the 1 of a time-out).
TEST_F(HandoffTest, DeadHolderAndDeadWaiterDoNotBlockTheLine)
{
    Child holder, doomed, behind;
    Spawn(holder, {BinPath("helper_kernel_peer"), "lock", std::to_string(State->HookMutex)});
    ASSERT_TRUE(holder.WaitForOutput("lock=0", 10000)) << holder.Captured;
    // A waiter without a time limit of its own, in line first.
    Spawn(doomed, {BinPath("helper_kernel_peer"), "lock", std::to_string(State->HookMutex)});
    ASSERT_TRUE(WaitUntilWaitsForLock(doomed));
    uint32_t served = 0;
    std::thread dispatcher([&] { served = ServeOne(Segment, 0); });
    Spawn(behind, {BinPath("helper_tolv_client"), "hook", "202"});
    ASSERT_TRUE(behind.WaitForOutput("attached", 10000));
    ASSERT_TRUE(WaitUntilWaitsForLock(behind));
    Signal(doomed, SIGKILL);
    Signal(holder, SIGKILL);
    EXPECT_EQ(doomed.Wait(), 128 + SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(behind.Wait(), 0);
    dispatcher.join();
    EXPECT_EQ(served, 202u);
    EXPECT_EQ(ParseHookAnswer(behind.Captured).Answer, 0u) << behind.Captured;

    // Killed in the middle of its handoff, waiting for the answer.
    Child killed, next;
    std::atomic<uint32_t> seen{0};
    std::atomic<bool> spawned{false};
    std::thread killer([&] {
        EventWait(State->RequestEvent, -1);
        EventReset(State->RequestEvent);
        seen = State->RequestCode.load();
        while (!spawned)   // the request can come before Spawn has returned
            usleep(100);
        Signal(killed, SIGKILL);
    });
    Spawn(killed, {BinPath("helper_tolv_client"), "hook", "301"});
    spawned = true;
    killer.join();
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    EXPECT_EQ(seen, 301u);
    std::thread server([&] { served = ServeOne(Segment, 0); });
    Spawn(next, {BinPath("helper_tolv_client"), "hook", "302"});
    EXPECT_EQ(next.Wait(), 0);
    server.join();
    EXPECT_EQ(served, 302u);
    EXPECT_EQ(ParseHookAnswer(next.Captured).Answer, 0u) << next.Captured;
}

// A holder stopped with SIGSTOP in the middle of its handoff keeps the
// mutex while it is stopped, but a raiser behind it waits no longer than
// its own time limit (answered 1, its request not handed over); once the
// holder goes on, the next raiser is served as usual.
TEST_F(HandoffTest, StoppedHolderHoldsOthersUpOnlyForTheTimeLimit)
{
    Child stopped, waiting, later;
    std::atomic<int> stops{0};
    std::atomic<bool> spawned{false};
    std::vector<uint32_t> codes;
    std::thread dispatcher([&] {
        EventWait(State->RequestEvent, -1);
        EventReset(State->RequestEvent);
        codes.push_back(State->RequestCode);
        while (!spawned)   // the request can come before Spawn has returned
            usleep(100);
        Signal(stopped, SIGSTOP);
        stops++;
    });
    Spawn(stopped, {BinPath("helper_tolv_client"), "hook", "401"});
    spawned = true;
    ASSERT_TRUE(stopped.WaitForOutput("attached", 10000));
    while (stops == 0)
        usleep(1000);
    dispatcher.join();
    Spawn(waiting, {BinPath("helper_tolv_client"), "hook", "402"});
    ASSERT_EQ(waiting.Wait(), 0);
    HookAnswer w = ParseHookAnswer(waiting.Captured);
    EXPECT_EQ(w.Answer, 1u) << waiting.Captured;
    EXPECT_EQ(w.By, "timeout");
    EXPECT_LT(w.TookMs, 1000.0) << "waited past its time limit for a stopped holder";
    EXPECT_NE(Segment->Requests[Segment->RequestSequence & 1].Code, 402u) << "handed over without the mutex";
    Signal(stopped, SIGCONT);
    EXPECT_EQ(stopped.Wait(), 0);
    EXPECT_EQ(ParseHookAnswer(stopped.Captured).Answer, 1u) << "timed out once continued";
    std::thread server([&] { codes.push_back(ServeOne(Segment, 0)); });
    Spawn(later, {BinPath("helper_tolv_client"), "hook", "403"});
    EXPECT_EQ(later.Wait(), 0);
    server.join();
    EXPECT_EQ(ParseHookAnswer(later.Captured).Answer, 0u) << later.Captured;
    EXPECT_EQ(codes, (std::vector<uint32_t>{401, 403}));
}


// The dispatcher's side of the request record, on a record of this test's
// own: a number with its own code and raiser only, each number once. The
// hook writes the slot of the new number's parity (code, then process id),
// then the number; a raiser that stops anywhere before the number leaves the
// latest complete request as it was.
TEST(RequestTaking, EachNumberOnceWithItsOwnCodeAndRaiser)
{
    static SharedSegment segment;
    memcpy(static_cast<void *>(&segment), static_cast<const void *>(&SharedInitialImage), sizeof segment);
    SharedSegment *savedData = SharedData;
    SharedServiceState *savedShared = Shared;
    SharedData = &segment;
    Shared = &segment.State;
    uint32_t code = 0, raiser = 0;
    EXPECT_EQ(TakeRequest(&code, &raiser), 0u) << "no request has been made";

    // Request 7 (slot 1) half written: nothing to take yet.
    segment.Requests[1].Code = 42;
    EXPECT_EQ(TakeRequest(&code, &raiser), 0u) << "its number is not published";
    segment.Requests[1].ProcessId = 4001;
    EXPECT_EQ(TakeRequest(&code, &raiser), 0u);
    segment.RequestSequence = 7;
    ASSERT_EQ(TakeRequest(&code, &raiser), 1u);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(raiser, 4001u);
    EXPECT_EQ(TakeRequest(&code, &raiser), 0u) << "a second wake-up for the same request";

    // Request 8 (slot 0) begins; a raiser dying here changes nothing taken.
    segment.Requests[0].Code = 43;
    EXPECT_EQ(TakeRequest(&code, &raiser), 0u);
    segment.Requests[0].ProcessId = 4002;
    segment.RequestSequence = 8;
    ASSERT_EQ(TakeRequest(&code, &raiser), 1u);
    EXPECT_EQ(code, 43u);
    EXPECT_EQ(raiser, 4002u);

    // Request 9 not taken, 10 half written by a raiser that died, 10 again
    // by the next raiser: 9 stays takeable with its own code until then.
    segment.Requests[1].Code = 44;
    segment.Requests[1].ProcessId = 4003;
    segment.RequestSequence = 9;
    segment.Requests[0].Code = 45;   // the dead raiser's half
    uint32_t pending = 0;
    ASSERT_EQ(TakeRequest(&pending, nullptr), 1u);
    EXPECT_EQ(pending, 44u) << "the dead raiser's write reached the pending request";
    segment.Requests[0].Code = 46;
    segment.Requests[0].ProcessId = 4005;
    segment.RequestSequence = 10;
    ASSERT_EQ(TakeRequest(&code, &raiser), 1u);
    EXPECT_EQ(code, 46u);
    EXPECT_EQ(raiser, 4005u);
    SharedData = savedData;
    Shared = savedShared;
}
