// SPDX-License-Identifier: MIT
// What programs on a desktop do every day, against a real `tolv shell`:
// fork after an alarm, fork inside the service, raise from many threads and
// processes while a tune plays.
#include "tests/pause_points.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "record/state.h"
#include "tests/service_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

struct EverydayTest : ServiceTest {
    // Truth value: a `tolv alarm 999` now is answered by the service.
    bool ShellServes()
    {
        std::vector<AlarmAnswer> a = Alarm({"999"});
        if (a.size() != 1)
            return false;
        return a[0].Answer == 1 && a[0].Source == "from the service";
    }
};

// Counts the lines of `output` that start with `prefix`.
int LinesStartingWith(const std::string &output, const std::string &prefix)
{
    int n = 0;
    size_t at = 0;
    while ((at = output.find(prefix, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n')
            n++;
        at += prefix.size();
    }
    return n;
}

// A raiser's children, however they are started and end, leave the service
// running; each child that raises is served, and so is the parent after
// them. The service answers 999 (reload the volume) with 1 at once.
TEST_F(EverydayTest, ForkedChildrenOfARaiserLeaveTheServiceRunning)
{
    StartShell();
    struct Case {
        const char *How;
        const char *Why;
    };
    const Case cases[] = {
        {"exit", "the child runs the inherited exit handler and the library's detach"},
        {"_exit", "the child ends without exit handlers"},
        {"exec", "the child becomes another program that raises on its own"},
        {"daemon", "daemon(3): the child's parent exits at once, the grandchild raises"},
        {"spawn", "posix_spawn starts a program without a fork handler"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.How) + ": " + c.Why);
        std::string output;
        ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "forks", "3", c.How, "999", "1"}, &output), 0)
            << output;
        EXPECT_NE(output.find("first 1\n"), std::string::npos) << output;
        int served = 0;
        sscanf(output.c_str() + output.find("children"), "children %*d answered %d", &served);
        served += LinesStartingWith(output, "alarm 999 1 ");   // exec and spawn children print their own
        EXPECT_EQ(served, 3) << output;
        unsigned code = 0, answer = 0;
        double tookMs = 0;
        ASSERT_EQ(sscanf(output.c_str() + output.find("parent"), "parent %u %u %lf", &code, &answer, &tookMs), 3)
            << output;
        EXPECT_EQ(answer, 1u) << output;
        EXPECT_TRUE(ShellServes()) << "the service stopped after the children and the raiser ended\n"
                                   << Shell.Captured;
    }
    EXPECT_EQ(Shell.Wait(0), -1) << "the shell is still running";
}

// A thousand children in a row, every tenth raising: nothing counts down
// the parent's attach, and the raiser's own next alarm after a child is
// not held up by anything the child kept.
TEST_F(EverydayTest, AThousandForksInARow)
{
    StartShell();
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "forks", "1000", "exit", "999", "10"}, &output, {},
                               120000),
              0)
        << output;
    int count = 0, served = 0;
    ASSERT_EQ(sscanf(output.c_str() + output.find("children"), "children %d answered %d", &count, &served), 2)
        << output;
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(served, 100);
    unsigned code = 0, answer = 0;
    double tookMs = 0;
    ASSERT_EQ(sscanf(output.c_str() + output.find("parent"), "parent %u %u %lf", &code, &answer, &tookMs), 3);
    EXPECT_EQ(answer, 1u);
    EXPECT_LT(tookMs, 1000.0) << "the service answers 999 at once";
    EXPECT_TRUE(ShellServes()) << Shell.Captured;
}

// The service process itself forks: each child raises and exits without
// stopping the parent's service or waiting for threads it does not have
// (the stop waits up to 800 ms for them), and later raisers are served.
TEST_F(EverydayTest, TheServiceProcessForks)
{
    Child service;
    // ThreadSanitizer sleeps a second in every process's exit unless told not to.
    const char *tsan = getenv("TSAN_OPTIONS");
    std::string tsanOptions = std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":atexit_sleep_ms=0";
    Spawn(service, {BinPath("helper_tolv_client"), "start", "forks", "10"}, {"VELDRANE_PROCESS=YES", tsanOptions});
    ASSERT_TRUE(service.WaitForOutput("ready", 20000)) << service.Captured;
    int count = 0, answered = 0;
    double longestMs = 0;
    size_t at = service.Captured.find("forked");
    ASSERT_NE(at, std::string::npos) << service.Captured;
    ASSERT_EQ(sscanf(service.Captured.c_str() + at, "forked %d answered %d longest %lf", &count, &answered,
                     &longestMs),
              3);
    EXPECT_EQ(answered, 10) << "a child of the service raises through its parent's dispatcher";
    EXPECT_LT(longestMs, 400.0) << "a child's exit waited for service threads it does not have";
    std::vector<AlarmAnswer> a = Alarm({"999"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Source, "from the service") << service.Captured;
    Signal(service, SIGTERM);
    EXPECT_EQ(service.Wait(10000), 0);
}

// Raisers on 8 threads and in 8 processes at once while a 6 s tune plays,
// then one more: no call waits for an answer that cannot come before the
// tune's end (each returns within the hook's 200 ms, with room for a loaded
// machine), none is refused, and after the tune only the last code raised
// sounds, once.
TEST_F(EverydayTest, CallersDuringASixSecondTuneReturnWithinTheBound)
{
    WriteFile(Session.DriveC("SIX.$$A"), TuneSectionText("Six", 0, {"02 06", "02 06", "02 06", "02 06"}));
    WriteFile(Session.DriveC("EACH.$$A"), TuneSectionText("Each", 290, {"04 00"}));
    WriteFile(Session.DriveC("LAST.$$A"), TuneSectionText("Last", 290, {"04 12"}));
    std::string entries = "[VORN2_AlarmSounds]\n20=C:\\SIX.$$A\n60=C:\\LAST.$$A\n";
    for (int code = 40; code < 56; code++)
        entries += std::to_string(code) + "=C:\\EACH.$$A\n";
    WriteProfile(entries);
    StartShell();
    // What code 60 sounds on its own, and what each of 40 to 55 sounds.
    ASSERT_EQ(Alarm({"--each", "60", "40"}).size(), 2u);
    std::vector<Tone> solo = AudibleTones(2);
    ASSERT_EQ(solo.size(), 2u);
    const uint32_t lastHz = solo[0].FrequencyHz, eachHz = solo[1].FrequencyHz;
    ASSERT_NE(lastHz, eachHz);
    usleep(200000);

    ASSERT_EQ(Alarm({"20"}).size(), 1u);
    std::vector<Tone> tune = AudibleTones(3);   // the first long note has begun
    Child threads;
    std::vector<Child> processes(8);
    Spawn(threads, {BinPath("helper_tolv_client"), "threads", "8", "40"});
    for (size_t i = 0; i < processes.size(); i++)
        Spawn(processes[i], {BinPath("helper_tolv_client"), "raise", std::to_string(48 + i)});
    std::string all;
    ASSERT_EQ(threads.Wait(), 0);
    all += threads.Captured;
    for (Child &p : processes) {
        ASSERT_EQ(p.Wait(), 0);
        all += p.Captured;
    }
    std::vector<AlarmAnswer> last = Alarm({"60"});
    ASSERT_EQ(last.size(), 1u);
    all += "alarm 60 " + std::to_string(last[0].Answer) + " " + std::to_string(last[0].TookMs) + "\n";

    int calls = 0;
    size_t at = 0;
    while ((at = all.find("alarm ", at)) != std::string::npos) {
        unsigned code = 0, answer = 0;
        double tookMs = 0;
        if (sscanf(all.c_str() + at, "alarm %u %u %lf", &code, &answer, &tookMs) == 3) {
            calls++;
            EXPECT_EQ(answer, 1u) << "code " << code;
            EXPECT_LT(tookMs, 350.0) << "code " << code << " waited past the bound";
        }
        at += 6;
    }
    EXPECT_EQ(calls, 17) << all;

    // The four long notes, then the last code's note alone.
    std::vector<Tone> tones = AudibleTones(solo.size() + 4 + 1, 12000);
    usleep(500000);
    tones = AudibleTones();
    ASSERT_EQ(tones.size(), solo.size() + 4 + 1) << "one request served after the tune";
    EXPECT_EQ(tones.back().FrequencyHz, lastHz) << "the last code raised is the one served";
    for (size_t i = solo.size(); i < tones.size(); i++)
        EXPECT_NE(tones[i].FrequencyHz, eachHz) << "a code overwritten by a later one was served";
}

} // namespace

namespace {

// The three smaller faults of the service's life, each against a real
// service in a helper process.
struct ServiceLifeTest : ServiceTest {};

// A service stopped and started again in the same process serves its
// second start-up alarm (the record starts over, and so do its request
// numbers, which the first life must not have used up).
TEST_F(ServiceLifeTest, RestartInTheSameProcessServesItsStartupAlarm)
{
    WriteFile(Session.DriveC("START.$$A"), TuneSectionText("Start", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSounds]\n7=C:\\START.$$A\n");
    Child service;
    Spawn(service, {BinPath("helper_tolv_client"), "start", "restart"}, {"VELDRANE_PROCESS=YES"});
    ASSERT_TRUE(service.WaitForOutput("ready", 20000)) << service.Captured;
    unsigned first = 0, second = 0;
    ASSERT_EQ(sscanf(service.Captured.c_str() + service.Captured.find("start "), "start %u", &first), 1);
    EXPECT_EQ(first, 1u);
    ASSERT_NE(service.Captured.find("restart "), std::string::npos) << service.Captured;
    double restartedNs = 0, tookMs = 0;
    sscanf(service.Captured.c_str() + service.Captured.find("restart "), "restart %u %lf at %lf", &second, &tookMs,
           &restartedNs);
    EXPECT_EQ(second, 1u);
    ASSERT_GT(restartedNs, 0.0) << service.Captured;
    // The first life's tune may be cut before its note began (its stop
    // comes at once); the second life's must sound.
    bool heardAfterRestart = false;
    int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
    while (!heardAfterRestart && MonotonicNs() < end) {
        for (const Tone &t : AudibleTones())
            heardAfterRestart = heardAfterRestart || double(t.StartNs) >= restartedNs;
        if (!heardAfterRestart)
            usleep(20000);
    }
    EXPECT_TRUE(heardAfterRestart) << "the second start-up tune sounds";
    Signal(service, SIGTERM);
    EXPECT_EQ(service.Wait(10000), 0);
}

// A raiser waiting for its answer when the service stops is released by
// the stop's answer (0: not taken, so the window system may sound its own
// tone) rather than by its time limit.
TEST_F(ServiceLifeTest, StopReleasesAWaitingRaiser)
{
    std::string dir = Session.Root + "/pause";
    mkdir(dir.c_str(), 0700);
    PausePoints points(dir);
    Child service, raiser;
    Spawn(service, {BinPath("helper_tolv_client"), "start"},
          {"VELDRANE_PROCESS=YES", points.Environment("dispatcher-woken")});
    // The start-up alarm wakes the dispatcher first: let it go.
    Arrival woken;
    ASSERT_TRUE(points.Next(&woken, 20000));
    ASSERT_TRUE(points.Release(woken));
    ASSERT_TRUE(service.WaitForOutput("ready", 20000)) << service.Captured;
    Spawn(raiser, {BinPath("helper_tolv_client"), "hook", "1013"});
    ASSERT_TRUE(points.Next(&woken, 20000)) << "the raiser's request woke the dispatcher";
    Signal(service, SIGTERM);   // the stop is asked for while the dispatcher is held
    usleep(100000);
    ASSERT_TRUE(points.Release(woken));
    ASSERT_EQ(raiser.Wait(), 0);
    HookAnswer a = ParseHookAnswer(raiser.Captured);
    EXPECT_EQ(a.Answer, 0u) << raiser.Captured;
    EXPECT_EQ(a.By, "service") << "released by the stop, not by its time limit";
    EXPECT_EQ(service.Wait(10000), 0);
}

} // namespace

namespace {

// A tree of the product laid out as an installation would have it, made of
// this build's files: the command, the host library and the modules side by
// side, found through the run path and beside the host library alone.
struct UpgradeTest : ServiceTest {
    std::string Tree;

    void MakeTree()
    {
        Tree = Session.Root + "/tree";
        mkdir(Tree.c_str(), 0700);
        for (const char *name : {"tolv", "libtolvhost.so.0", "libtolv_tools.so", "libTOLV.so", "libMDM.so",
                                 "libMMIO.so", "libspeaker_alsa.so", "libspeaker_pulse.so"})
            ASSERT_EQ(testsupport::Run({"/bin/cp", "-L", BinPath(name), Tree + "/" + name}), 0) << name;
    }
    uint64_t Inode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
    }
    // Replaces the tree's libTOLV.so by rename with a copy that differs from
    // it, as a package manager installs a rebuilt module.
    void UpgradeModuleInPlace()
    {
        std::string next = Tree + "/.libTOLV.so.new", note = Session.Root + "/note";
        WriteFile(note, "rebuilt\n");
        ASSERT_EQ(testsupport::Run({"/usr/bin/objcopy", "--add-section", ".note.rebuilt=" + note,
                                    Tree + "/libTOLV.so", next}),
                  0);
        uint64_t before = Inode(Tree + "/libTOLV.so");
        ASSERT_EQ(rename(next.c_str(), (Tree + "/libTOLV.so").c_str()), 0);
        ASSERT_NE(Inode(Tree + "/libTOLV.so"), before);
    }
};

// The service runs from the tree; its module is replaced while it runs.
// Raisers that load the new file, and a program of another tree (this
// build's), are served all the same; a new shell says how to replace the
// running one.
TEST_F(UpgradeTest, ModulesReplacedWhileTheServiceRunsStillServe)
{
    MakeTree();
    Spawn(Shell, {Tree + "/tolv", "shell"}, {"TOLV_LIBPATH="});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    UpgradeModuleInPlace();
    struct Raiser {
        std::string Program, LibraryPath;
        const char *Why;
    };
    const Raiser raisers[] = {
        {Tree + "/tolv", "TOLV_LIBPATH=", "the upgraded tree's own program, loading the new module file"},
        {BinPath("tolv"), "TOLV_LIBPATH=", "a program of another tree"},
        {BinPath("tolv"), std::string("TOLV_LIBPATH=") + TOLV_BIN_DIR, "modules found along the search path"},
    };
    for (const Raiser &r : raisers) {
        SCOPED_TRACE(r.Why);
        std::string output;
        EXPECT_EQ(testsupport::Run({r.Program, "alarm", "999", "1013"}, &output, {r.LibraryPath}), 1) << output;
        std::vector<AlarmAnswer> a = ParseAlarmOutput(output);
        ASSERT_EQ(a.size(), 2u) << output;
        EXPECT_EQ(a[0].Source, "from the service") << output;
        EXPECT_EQ(a[1].Answer, 0u) << "the service's own answer: nothing is configured for 1013";
    }
    std::string output;
    EXPECT_EQ(testsupport::Run({Tree + "/tolv", "shell"}, &output, {"TOLV_LIBPATH="}), 3) << output;
    EXPECT_NE(output.find("to replace it, 'systemctl --user restart tolv'"), std::string::npos) << output;
}

// A program whose module has another shared layout than the running
// service's is refused by the session: its alarms get the window system's
// own tone, and the alarm command, the doctor and a new shell say which
// versions meet and what to do.
TEST_F(UpgradeTest, AnotherLayoutIsRefusedWithBothVersions)
{
    StartShell();
    const std::string otherLayout = std::string("TOLV_LIBPATH=") + TOLV_BIN_DIR + "/otherlayout:" + TOLV_BIN_DIR;
    const std::string message = "the running service is version " + std::to_string(SharedSegmentLayout) +
                                ", this program has 99: restart it";
    std::string output;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "0"}, &output, {otherLayout}), 0) << output;
    std::vector<AlarmAnswer> a = ParseAlarmOutput(output);
    ASSERT_EQ(a.size(), 1u) << output;
    EXPECT_EQ(a[0].Answer, 1u);
    EXPECT_NE(a[0].Source.find("the window system's own tone; " + message), std::string::npos) << output;
    std::vector<Tone> tones = AudibleTones(1);
    ASSERT_FALSE(tones.empty());
    EXPECT_EQ(tones.back().FrequencyHz, 1000u) << "the warning's own tone of the system values";

    EXPECT_NE(testsupport::Run({BinPath("tolv"), "doctor"}, &output, {otherLayout}), 0);
    EXPECT_NE(output.find(message), std::string::npos) << output;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "shell"}, &output, {otherLayout, "VELDRANE_PROCESS=YES"}), 3);
    EXPECT_NE(output.find(message), std::string::npos) << output;
    EXPECT_TRUE(ParseAlarmOutput(testsupport::Run({BinPath("tolv"), "alarm", "999"}, &output) == 0 ? output : "")
                    .size() == 1 &&
                output.find("from the service") != std::string::npos)
        << "the running service still serves its own layout: " << output;
}

} // namespace

namespace {

// A program with functions of its own under the host library's internal
// names is served like any other: neither the host library nor the modules
// it loads call them.
TEST_F(ServiceTest, ProgramWithTheLibrarysInternalNamesIsServed)
{
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("T", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSounds]\n8=C:\\T.$$A\n");
    StartShell();
    size_t before = AudibleTones().size();
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_interposer"), "8"}, &output), 0) << output;
    EXPECT_NE(output.find("answer 8 1"), std::string::npos) << output;
    EXPECT_EQ(output.find("called "), std::string::npos) << "the library called the program's own function: " << output;
    EXPECT_EQ(AudibleTones(before + 1).size(), before + 1) << "the tune sounded";
}

// The host library exports the public API and its private tolvhost_
// interface, nothing else (the product's, without the tests' seams, is
// checked by the install test).
TEST(HostExports, OnlyThePublicApiAndThePrivateInterface)
{
    std::string output;
    ASSERT_EQ(testsupport::Run({"/usr/bin/nm", "-D", "--defined-only", BinPath("libtolvhost.so.0")}, &output), 0);
    std::istringstream lines(output);
    std::string line;
    int api = 0, privateNames = 0;
    while (std::getline(lines, line)) {
        std::string name = line.substr(line.rfind(' ') + 1);
        if (name.rfind("tolv_", 0) == 0)
            api++;
        else if (name.rfind("tolvhost_", 0) == 0)
            privateNames++;
        else if (name != "TOLV_0" && name != "TOLVHOST_PRIVATE_0")
            ADD_FAILURE() << "exported: " << name;
    }
    EXPECT_EQ(api, 1) << "tolv_alarm";
    EXPECT_GT(privateNames, 50);
}

} // namespace

namespace {

// Raisers in a PID namespace of their own (a container or sandbox sharing
// the session's runtime directory) and raisers outside, 8 of each, hammer
// the hand-over while random ones are killed: no raiser crashes or waits
// past the bound, whichever side holds the hook mutex, and the service
// serves throughout and after.
TEST_F(ServiceTest, RaisersInAnotherPidNamespaceAndOutside)
{
    std::string unshare = access("/usr/bin/unshare", X_OK) == 0 ? "/usr/bin/unshare" : "";
    ASSERT_FALSE(unshare.empty()) << "unshare (util-linux) is not installed";
    StartShell();
    auto spawnRaiser = [&](Child &c, bool inside, int ms) {
        if (inside)
            Spawn(c, {unshare, "--pid", "--fork", "--kill-child", "--mount-proc", BinPath("helper_tolv_client"), "hammer",
                      std::to_string(ms), "999"});
        else
            Spawn(c, {BinPath("helper_tolv_client"), "hammer", std::to_string(ms), "999"});
    };
    std::vector<Child> raisers(16);
    for (size_t i = 0; i < raisers.size(); i++)
        spawnRaiser(raisers[i], i % 2 == 0, 3000);
    for (Child &c : raisers)
        ASSERT_TRUE(c.WaitForOutput("hammering", 20000)) << c.Captured;
    // Kill a few at random moments, each replaced by a new one on its side.
    unsigned seed = unsigned(MonotonicNs());
    std::vector<Child> replacements(6);
    for (size_t k = 0; k < replacements.size(); k++) {
        usleep(useconds_t(100000 + rand_r(&seed) % 200000));
        size_t victim = size_t(rand_r(&seed)) % raisers.size();
        if (raisers[victim].Pid <= 0 || raisers[victim].Wait(0) != -1)
            continue;
        Signal(raisers[victim], SIGKILL);
        raisers[victim].Wait(10000);
        raisers[victim].Pid = -1;
        spawnRaiser(replacements[k], victim % 2 == 0, 1000);
    }
    int finished = 0;
    auto check = [&](Child &c) {
        if (c.Pid <= 0)
            return;
        EXPECT_EQ(c.Wait(30000), 0) << "a raiser crashed or hung: " << c.Captured;
        int calls = 0, ones = 0, byService = 0;
        double longestMs = 0;
        size_t at = c.Captured.find("hammered");
        ASSERT_NE(at, std::string::npos) << c.Captured;
        ASSERT_EQ(sscanf(c.Captured.c_str() + at, "hammered %d answered-1 %d by-service %d longest %lf", &calls, &ones,
                         &byService, &longestMs),
                  4);
        EXPECT_GT(calls, 0);
        EXPECT_EQ(ones, calls) << "999 is answered 1, by the service or its time limit";
        // The service answers 999 at once: a raiser that could not take the
        // hook mutex from the other side answers by its time limit instead.
        EXPECT_GE(byService * 2, calls) << "most calls reach the service: " << c.Captured;
        EXPECT_LT(longestMs, 1000.0) << "a call waited past the bound: " << c.Captured;
        finished++;
    };
    for (Child &c : raisers)
        check(c);
    for (Child &c : replacements)
        check(c);
    EXPECT_GE(finished, 10);
    std::vector<AlarmAnswer> a = Alarm({"999"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Source, "from the service") << Shell.Captured;
}

} // namespace

namespace {

// Each step of the hand-over, held at its pause point: a raiser stopped
// (and killed, or let go) after each of its writes, the dispatcher held
// between its reads while newer raisers hand over. Whatever the step, no
// request sounds with another request's code, none sounds twice, the latest
// sounds, and a raiser after a killed one is served.
struct HandoverStepTest : ServiceTest {
    std::string PauseDir;
    uint32_t Hz[3] = {};   // what codes 41, 42 and 43 sound on their own

    void SetUp() override
    {
        ServiceTest::SetUp();
        WriteFile(Session.DriveC("A.$$A"), TuneSectionText("A", 290, {"04 00"}));
        WriteFile(Session.DriveC("B.$$A"), TuneSectionText("B", 290, {"04 05"}));
        WriteFile(Session.DriveC("C.$$A"), TuneSectionText("C", 290, {"04 10"}));
        WriteProfile("[VORN2_AlarmSounds]\n41=C:\\A.$$A\n42=C:\\B.$$A\n43=C:\\C.$$A\n");
        PauseDir = Session.Root + "/pause";
        mkdir(PauseDir.c_str(), 0700);
    }
    // Posts RequestEvent as a wake-up of the dispatcher with no new request.
    void WakeDispatcher()
    {
        void *address = nullptr;
        uint32_t segment = 0, fresh = 0;
        ASSERT_EQ(SegmentMap("module-TOLV", sizeof(SharedSegment), &SharedInitialImage, &address, &segment, &fresh),
                  HostOk);
        ASSERT_EQ(fresh, 0u) << "the service's record";
        uint32_t event = static_cast<SharedSegment *>(address)->State.RequestEvent;
        ASSERT_EQ(EventOpen(event), HostOk);
        EventPost(event);
        EventClose(event);
        SegmentUnmap(segment);
    }
    void LearnTunes()
    {
        size_t before = AudibleTones().size();
        ASSERT_EQ(Alarm({"--each", "41", "42", "43"}).size(), 3u);
        std::vector<Tone> t = AudibleTones(before + 3);
        ASSERT_EQ(t.size(), before + 3);
        for (int i = 0; i < 3; i++)
            Hz[i] = t[before + size_t(i)].FrequencyHz;
        ASSERT_TRUE(Hz[0] != Hz[1] && Hz[1] != Hz[2] && Hz[0] != Hz[2]);
    }
    // How often each of 41, 42, 43 sounded after tone `from`; a tone of
    // none of them fails the test.
    std::vector<int> SoundedSince(size_t from)
    {
        usleep(400000);   // what is to sound has sounded (28 ms tunes, served at once)
        std::vector<int> counts(3, 0);
        std::vector<Tone> t = AudibleTones();
        for (size_t i = from; i < t.size(); i++) {
            int which = -1;
            for (int c = 0; c < 3; c++)
                if (t[i].FrequencyHz == Hz[c])
                    which = c;
            EXPECT_GE(which, 0) << "a tone of no code raised: " << t[i].FrequencyHz;
            if (which >= 0)
                counts[size_t(which)]++;
        }
        return counts;
    }
};

TEST_F(HandoverStepTest, RaiserStoppedAfterEachWrite)
{
    StartShell();
    LearnTunes();
    struct Step {
        const char *Point;
        bool Published;   // the request is complete once the raiser has passed it
        const char *Why;
    };
    const Step steps[] = {
        {"handoff-code", false, "the code is in the free slot, nothing else"},
        {"handoff-raiser", false, "code and raiser written, the number not yet"},
        {"handoff-number", true, "published, RequestEvent not yet posted"},
        {"handoff-posted", true, "posted, not yet waiting for the answer"},
    };
    for (const Step &step : steps)
        for (bool kill : {true, false}) {
            SCOPED_TRACE(std::string(step.Point) + (kill ? ", killed: " : ", let go: ") + step.Why);
            PausePoints points(PauseDir);
            // Two requests first, so the slot the held raiser writes holds
            // 41's code from before.
            ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "41", "43"}), 0);
            usleep(300000);
            size_t from = AudibleTones().size();
            Child held;
            Spawn(held, {BinPath("helper_tolv_client"), "hook", "42"}, {points.Environment(step.Point)});
            Arrival at;
            ASSERT_TRUE(points.Next(&at, 20000)) << held.Captured;
            // The dispatcher may look at any moment (its periodic wake-up):
            // it looks now, while the raiser is held.
            WakeDispatcher();
            usleep(100000);
            if (kill) {
                Signal(held, SIGKILL);
                EXPECT_EQ(held.Wait(), 128 + SIGKILL);
            }
            // A raiser after it: gets the mutex of a killed holder, is served.
            std::string output;
            Child next;
            Spawn(next, {BinPath("helper_tolv_client"), "hook", "43"});
            if (!kill) {
                usleep(50000);   // the next raiser queues behind the held one
                ASSERT_TRUE(points.Release(at));
                EXPECT_EQ(held.Wait(), 0) << held.Captured;
            }
            ASSERT_EQ(next.Wait(), 0) << next.Captured;
            HookAnswer a = ParseHookAnswer(next.Captured);
            EXPECT_EQ(a.Answer, 1u) << next.Captured;
            std::vector<int> sounded = SoundedSince(from);
            EXPECT_EQ(sounded[2], 1) << "the latest request sounds once";
            EXPECT_EQ(sounded[0], 0) << "41 again: a number taken with the code left in its slot";
            // The held raiser's 42 sounds at most once, and only if it was
            // complete (or let go); never as another's code.
            EXPECT_LE(sounded[1], 1);
            if (!step.Published && kill) {
                EXPECT_EQ(sounded[1], 0) << "a half-written request was served";
            }
        }
}

TEST_F(HandoverStepTest, DispatcherHeldBetweenItsReads)
{
    for (const char *point : {"take-number", "take-slot"}) {
        SCOPED_TRACE(point);
        PausePoints points(PauseDir);
        Shell.Captured.clear();
        if (Shell.OutFd >= 0)
            close(Shell.OutFd);
        Shell.OutFd = -1;
        Spawn(Shell, {BinPath("tolv"), "shell"}, {points.Environment(point)});
        Arrival at;
        ASSERT_TRUE(points.Next(&at, 20000)) << "the start-up alarm";
        ASSERT_TRUE(points.Release(at));
        ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
        // Every request the dispatcher takes passes the point: let each go
        // while the test does not hold one.
        std::atomic<bool> releasing{true};
        auto releaseAll = [&] {
            Arrival a;
            while (releasing)
                if (points.Next(&a, 50))
                    points.Release(a);
        };
        std::thread releaser(releaseAll);
        LearnTunes();
        releasing = false;
        releaser.join();
        size_t from = AudibleTones().size();

        // 41 is taken up to the point; 42 and 43 hand over meanwhile, the
        // latter into the slot that 41 was read from.
        Child first, second, third;
        Spawn(first, {BinPath("helper_tolv_client"), "hook", "41"});
        ASSERT_TRUE(points.Next(&at, 20000));
        ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "42"}), 0);
        ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", "43"}), 0);
        releasing = true;
        std::thread more(releaseAll);
        ASSERT_TRUE(points.Release(at));
        EXPECT_EQ(first.Wait(), 0);
        std::vector<int> sounded = SoundedSince(from);
        releasing = false;
        more.join();
        EXPECT_EQ(sounded[2], 1) << "43 sounds once, not also as 41's number";
        EXPECT_EQ(sounded[1], 0) << "42 was overwritten before anything took it";
        EXPECT_LE(sounded[0], 1);
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(10000), 0);
        Shell.Pid = -1;
        unlink(Session.SpeakerLog.c_str());
    }
}

} // namespace
