// SPDX-License-Identifier: MIT
// The running service end to end: the real `tolv shell` (or a small client
// that calls the start entry with a chosen environment) and real `tolv alarm`
// processes, each test in its own session, with the log: speaker as the ear.
#include "tests/service_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;


// The start entry refuses unless the process is marked as the shell's, in
// any letter case but exactly "YES"; a second call starts nothing.
TEST_F(ServiceTest, StartEntryHonoursTheShellMarker)
{
    struct Row {
        const char *Name;
        std::vector<std::string> Env;
        bool Starts;
    };
    const Row rows[] = {
        {"upper case", {"VELDRANE_PROCESS=YES"}, true},
        {"lower case", {"VELDRANE_PROCESS=yes"}, true},
        {"trailing blank", {"VELDRANE_PROCESS=YES "}, false},
        {"other value", {"VELDRANE_PROCESS=NO"}, false},
        {"empty", {"VELDRANE_PROCESS="}, false},
        {"absent", {"-VELDRANE_PROCESS"}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Child client;
        Spawn(client, {BinPath("helper_tolv_client"), "start", "twice"}, row.Env);
        ASSERT_TRUE(client.WaitForOutput("ready", 20000)) << client.Captured;
        if (row.Starts) {
            EXPECT_NE(client.Captured.find("threads 3 cause 0 "), std::string::npos) << client.Captured;
        } else {
            EXPECT_NE(client.Captured.find("start 0 threads 0 cause 1 "), std::string::npos) << client.Captured;
        }
        EXPECT_NE(client.Captured.find("second 0 new-threads 0"), std::string::npos) << client.Captured;
        Signal(client, SIGTERM);
        EXPECT_EQ(client.Wait(10000), 0) << client.Captured;
        // Service threads end with the service process's detach.
        EXPECT_NE(client.Captured.find("freed threads 0"), std::string::npos) << client.Captured;
    }
}

// A second shell in the same session is refused while the first runs, with
// the status a service manager does not retry and the first one's process.
TEST_F(ServiceTest, SecondShellIsRefused)
{
    StartShell();
    std::string output;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "shell"}, &output, {}, 20000), 3) << output;
    EXPECT_NE(output.find("a service is already running in this session (process " + std::to_string(Shell.Pid) +
                          ")"),
              std::string::npos)
        << output;
}

// A program that raised an alarm and then forked: the child's alarm is its
// own, and the parent's next alarm is served at once while the child still
// lives (4 s), not once it has exited. Every answer is the service's (0 for
// these unconfigured codes; a time-out would answer 1), and the parent's
// call stays far below the child's stay (the call's own bound is 200 ms).
TEST_F(ServiceTest, AlarmsOnBothSidesOfAFork)
{
    const int ChildStayMs = 4000, ParentBoundMs = 1500;
    StartShell();
    Child raiser;
    Spawn(raiser, {BinPath("helper_fork_raiser"), "1013", "1014", "1015", std::to_string(ChildStayMs)});
    ASSERT_TRUE(raiser.WaitForOutput("parent ", ChildStayMs + 10000)) << raiser.Captured;
    ASSERT_TRUE(raiser.WaitForOutput("\n", 1000));
    EXPECT_EQ(raiser.Wait(ChildStayMs + 10000), 0) << raiser.Captured;
    struct Raise {
        const char *Who;
        uint32_t Code;
    };
    for (const Raise &r : {Raise{"before", 1013}, Raise{"child", 1014}, Raise{"parent", 1015}}) {
        SCOPED_TRACE(r.Who);
        size_t at = raiser.Captured.find(std::string(r.Who) + " ");
        ASSERT_NE(at, std::string::npos) << raiser.Captured;
        unsigned code = 0, answer = 9;
        double tookMs = -1;
        ASSERT_EQ(sscanf(raiser.Captured.c_str() + at + strlen(r.Who), " %u %u %lf", &code, &answer, &tookMs), 3);
        EXPECT_EQ(code, r.Code);
        EXPECT_EQ(answer, 0u) << "answered by the service\n" << raiser.Captured;
        EXPECT_LT(tookMs, ParentBoundMs) << raiser.Captured;
    }
}

// Requests are answered handled; ordinary codes with nothing configured are
// not, except 0, 1 and 2, which sound the window system's tones after the
// answer.
TEST_F(ServiceTest, RequestsAndUnconfiguredCodes)
{
    StartShell();
    struct Row {
        const char *Code;
        uint32_t Answer;
        uint32_t ToneHz;   // 0 = no tone
    };
    const Row rows[] = {
        {"998", 1, 0},  {"999", 1, 0},  {"1000", 1, 0}, {"1003", 1, 0}, {"1012", 1, 0},
        {"1013", 0, 0}, {"42", 0, 0},   {"0", 1, 1000}, {"1", 1, 1100}, {"2", 1, 1200},
        {"4294967295", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Code);
        size_t before = Tones().size();
        int status = -1;
        std::vector<AlarmAnswer> answers = Alarm({row.Code}, &status);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].Answer, row.Answer);
        EXPECT_EQ(status, row.Answer ? 0 : 1);
        // Answered by the dispatcher, not by the 200 ms time-out.
        EXPECT_EQ(answers[0].Source.rfind("from the service", 0), 0u) << answers[0].Source;
        std::vector<Tone> tones = Tones(before + (row.ToneHz ? 1 : 0), 3000);
        usleep(100000);
        tones = Tones();
        if (row.ToneHz) {
            ASSERT_EQ(tones.size(), before + 1);
            EXPECT_EQ(tones.back().FrequencyHz, row.ToneHz);
            EXPECT_EQ(tones.back().DurationMs, 40u);
        } else
            EXPECT_EQ(tones.size(), before);
    }
}

// System value 6 at 0 silences the fallback tones, and a changed value
// takes effect at the next alarm; disabled sounds still give the tones.
TEST_F(ServiceTest, FallbackFollowsSystemValuesAndIgnoresDisabledSounds)
{
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=FALSE\n");
    StartShell();
    std::vector<AlarmAnswer> a = Alarm({"0"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    ASSERT_EQ(Tones(1).size(), 1u);

    WriteSystemValues(0, 1000, 40, 1100, 40, 1200, 40);
    a = Alarm({"0", "1", "2"});
    ASSERT_EQ(a.size(), 3u);
    for (const AlarmAnswer &x : a)
        EXPECT_EQ(x.Answer, 1u);
    usleep(300000);
    EXPECT_EQ(Tones().size(), 1u);

    WriteSystemValues(1, 1500, 30, 1100, 40, 1200, 40);
    Alarm({"0"});
    std::vector<Tone> tones = Tones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[1].FrequencyHz, 1500u);
    EXPECT_EQ(tones[1].DurationMs, 30u);
}

// The answer goes out before the fallback tone: with tones a second long,
// codes 0, 1 and 2 are answered by the dispatcher, not by the hook's 200 ms
// time-out, and then the tone sounds.
TEST_F(ServiceTest, FallbackToneFollowsTheAnswer)
{
    WriteSystemValues(1, 1000, 1000, 1100, 1000, 1200, 1000);
    StartShell();
    for (const char *code : {"0", "1", "2"}) {
        SCOPED_TRACE(code);
        size_t before = Tones().size();
        std::string output;
        ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "hook", code}, &output), 0) << output;
        HookAnswer a = ParseHookAnswer(output);
        EXPECT_EQ(a.Answer, 1u) << output;
        EXPECT_NE(output.find(" by service"), std::string::npos) << "answered before the tone, not by the time-out\n"
                                                                  << output;
        std::vector<Tone> tones = Tones(before + 1);
        ASSERT_EQ(tones.size(), before + 1);
        EXPECT_EQ(tones.back().DurationMs, 1000u);
        // The next alarm finds the dispatcher idle once this tone is over.
        int64_t left = tones.back().StartNs + int64_t(1050) * 1000000 - MonotonicNs();
        if (left > 0)
            usleep(useconds_t(left / 1000));
    }
}

// A 6 directly after a 9 is answered handled and not sounded; requests in
// between do not count as alarms, other alarms do, and a first 6 is served.
TEST_F(ServiceTest, SixAfterNine)
{
    StartShell();
    struct Row {
        const char *Name;
        std::vector<std::string> Codes;
        uint32_t LastAnswer;   // nothing configured: 1 = swallowed, 0 = served
    };
    const Row rows[] = {
        {"6 after another alarm", {"6"}, 0},
        {"9 then 6", {"9", "6"}, 1},
        {"9, 999, 6", {"9", "999", "6"}, 1},
        {"9, 7, 6", {"9", "7", "6"}, 0},
        {"9, 6, 6", {"9", "6", "6"}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Alarm({"5"});   // a neutral previous alarm
        std::vector<AlarmAnswer> a = Alarm(row.Codes);
        ASSERT_EQ(a.size(), row.Codes.size());
        EXPECT_EQ(a.back().Answer, row.LastAnswer);
    }
}

// While the dispatcher is busy with a tone longer than the hook's time
// limit, each new alarm returns 1 at once (the answer the time limit would
// give, without waiting it out), and afterwards only the latest is served.
TEST_F(ServiceTest, BusyDispatcherCoalescesToTheLatestRequest)
{
    WriteSystemValues(1, 1000, 2500, 1100, 40, 1200, 40);
    StartShell();
    Child busy;
    Spawn(busy, {BinPath("tolv"), "alarm", "0"});
    ASSERT_TRUE(busy.WaitForOutput("answer", 5000));
    ASSERT_EQ(Tones(1).size(), 1u);

    std::vector<AlarmAnswer> a = Alarm({"1", "1013", "2"});
    ASSERT_EQ(a.size(), 3u);
    for (const AlarmAnswer &x : a) {
        EXPECT_EQ(x.Answer, 1u);
        EXPECT_LT(x.TookMs, 150.0) << "waited for an answer that could not come in time";
        EXPECT_NE(x.Source.find("busy"), std::string::npos) << x.Source;
    }
    std::vector<Tone> tones = Tones(2, 8000);
    usleep(300000);
    tones = Tones();
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].FrequencyHz, 1000u);
    EXPECT_EQ(tones[1].FrequencyHz, 1200u) << "only the third alarm is served";
    EXPECT_GE(tones[1].StartNs - tones[0].StartNs, int64_t(2400) * 1000000);
}

// SIGTERM stops the service cleanly: the hook is released, so a later alarm
// gets the window system's own tone at once, and the shell exits 0.
TEST_F(ServiceTest, CleanStopReleasesTheHook)
{
    StartShell();
    std::vector<AlarmAnswer> a = Alarm({"1013"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 0u);

    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
    EXPECT_NE(Shell.Captured.find("stopping"), std::string::npos);

    size_t before = Tones().size();
    a = Alarm({"2"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    std::vector<Tone> tones = Tones(before + 1);
    ASSERT_EQ(tones.size(), before + 1);
    EXPECT_EQ(tones.back().FrequencyHz, 1200u);
    // No hook waited for a dispatcher: the window system sounded its own
    // tone (the call lasted about the tone, far below the hook's 200 ms
    // limit plus the tone, even on a loaded machine).
    EXPECT_EQ(a[0].Source, "no service: answered by the window system's own tone");
    EXPECT_LT(a[0].TookMs, 200.0 + 40.0 + 150.0);

    // And a new shell can start the service again in the same session.
    StartShell();
}

// The tool itself: usage, bad codes, exit statuses.
TEST(ToolUsage, ExplainsItselfAndRefusesBadInput)
{
    TestSession session;
    struct Row {
        const char *Name;
        std::vector<std::string> Args;
        int Status;
        const char *Says;
    };
    const Row rows[] = {
        {"no arguments", {}, 0, "usage: tolv"},
        {"help", {"--help"}, 0, "alarm [--each] CODE"},
        {"unknown command", {"fly"}, 2, "unknown command"},
        {"alarm without codes", {"alarm"}, 2, "at least one"},
        {"negative code", {"alarm", "-1"}, 2, "not an alarm code"},
        {"code too large", {"alarm", "4294967296"}, 2, "not an alarm code"},
        {"code with letters", {"alarm", "12ab"}, 2, "not an alarm code"},
        {"reload out of range", {"alarm", "reload:13"}, 2, "not an alarm code"},
        {"shell with arguments", {"shell", "x"}, 2, "no arguments"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> argv = {BinPath("tolv")};
        argv.insert(argv.end(), row.Args.begin(), row.Args.end());
        std::string output;
        EXPECT_EQ(testsupport::Run(argv, &output), row.Status) << output;
        EXPECT_NE(output.find(row.Says), std::string::npos) << output;
    }
}

// Without a service, names for the requests still raise their codes, and
// the window system answers 0 for them (no tone belongs to them).
TEST(ToolUsage, FriendlyNamesRaiseTheirCodes)
{
    TestSession session;
    WriteFile(session.Prefix + "/system.ini", "[System]\nAlarmsEnabled=1\nWarningDuration=10\n");
    std::string output;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "clear-error", "reload-volume", "reload:4", "warning"}, &output), 1)
        << output;
    std::vector<AlarmAnswer> a = ParseAlarmOutput(output);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].Code, 998u);
    EXPECT_EQ(a[1].Code, 999u);
    EXPECT_EQ(a[2].Code, 1004u);
    EXPECT_EQ(a[3].Code, 0u);
    EXPECT_EQ(a[3].Answer, 1u) << "the window system's own warning tone";
}

namespace {

// The syscalls a traced program made between its write(1, "begin\n") and its
// write(1, "end\n"), by name, from a strace output file (one thread, no pids).
std::map<std::string, int> SyscallsBetweenMarkers(const std::string &trace)
{
    std::map<std::string, int> counts;
    std::istringstream lines(trace);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.rfind("write(1, \"begin", 0) == 0) {
            inside = true;
            continue;
        }
        if (line.rfind("write(1, \"end", 0) == 0)
            break;
        size_t paren = line.find('(');
        if (inside && paren != std::string::npos && paren > 0 && line[0] != '+' && line[0] != '-')
            counts[line.substr(0, paren)]++;
    }
    return counts;
}

} // namespace

// In the steady state an alarm 999 raised in another process costs that
// process the handoff's futex calls only (post the request, wait for the
// answer; the mutex is taken and given back in user space): no getpid,
// gettid, fcntl or other call. Counted with strace on the raising thread.
TEST_F(ServiceTest, SteadyAlarmMakesOnlyTheHandoffsFutexCalls)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed (scripts/bootstrap installs it)";
    StartShell();
    const int alarms = 200;
    std::string trace = Session.Root + "/raiser.trace", output;
    // No -f: only the raising thread, not a sanitizer's helper threads. The
    // leak checker refuses to run under a tracer.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    int status = testsupport::Run({"/usr/bin/strace", "-qq", "-o", trace, BinPath("helper_tolv_client"), "steady",
                                   std::to_string(alarms)},
                                  &output, {asanOptions});
    ASSERT_EQ(status, 0) << output;
    ASSERT_NE(output.find("refused 0"), std::string::npos) << output;
    std::map<std::string, int> calls = SyscallsBetweenMarkers(ReadFile(trace));
    int futex = calls["futex"];
    calls.erase("futex");
    EXPECT_TRUE(calls.empty()) << "first other call: " << (calls.empty() ? "" : calls.begin()->first);
    EXPECT_LE(futex, 2 * alarms);
    EXPECT_GE(futex, 1) << "the markers were not found in the trace";
}

// The service reads the profile once per request: one stat of the file
// (the profile's text is then served from one snapshot), counted with strace
// on the running shell. 999 reads two settings; an ordinary code without a
// sound reads its entry twice (for a tune, then for a wave).
TEST_F(ServiceTest, EachRequestStatsTheProfileOnce)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed (scripts/bootstrap installs it)";
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    // The trace goes to stderr, which strace writes unbuffered before the
    // traced call returns, so it is in the pipe before the answer is given.
    Spawn(Shell, {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%%stat", BinPath("tolv"), "shell"}, {asanOptions});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    auto profileStats = [&] {
        Shell.WaitForOutput("\x01never", 100);   // takes in what is there
        std::istringstream lines(Shell.Captured);
        std::string line;
        int n = 0;
        while (std::getline(lines, line))
            n += line.find("VORN.INI\"") != std::string::npos;
        return n;
    };
    ASSERT_EQ(Alarm({"999"}).size(), 1u);   // the start-up alarm is over
    int before = profileStats();
    std::vector<std::string> codes;
    for (int i = 0; i < 10; i++) {
        codes.push_back("999");
        codes.push_back("1013");
    }
    std::vector<AlarmAnswer> answers = Alarm(codes);
    ASSERT_EQ(answers.size(), codes.size());
    for (const AlarmAnswer &a : answers)
        EXPECT_EQ(a.Source.rfind("from the service", 0), 0u) << a.Code << " answered by the dispatcher: " << a.Source;
    EXPECT_EQ(profileStats() - before, int(codes.size()));

    // Stop the traced shell itself; strace ends with it.
    std::string children = ReadFile("/proc/" + std::to_string(Shell.Pid) + "/task/" + std::to_string(Shell.Pid) +
                                    "/children");
    Child traced;
    traced.Pid = pid_t(atoi(children.c_str()));
    ASSERT_GT(traced.Pid, 0);
    Signal(traced, SIGTERM);
    traced.Pid = -1;   // not our child: strace reaps it
    EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
}
