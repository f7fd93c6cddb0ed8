// SPDX-License-Identifier: MIT
// The alarm call with real processes: a hook installed by one process runs in
// the process and on the thread that raises the alarm, after the module's
// init routine ran there; its answer is the alarm's; a hook that passes lets
// the window system sound its own tone from the system values; a killed
// installer's hook is never called again; the system values file.
#include "platform/window/window.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <thread>

using namespace testsupport;

namespace {

// One line of the test module's log: "WHAT pid tid a b".
struct ModEvent {
    std::string What;
    uint32_t Pid, Tid, A, B;
};

struct AlarmTest : ::testing::Test {
    TestSession Session;
    std::string ModLog = Session.Root + "/testmod.log";

    AlarmTest() { setenv("TESTMOD_LOG", ModLog.c_str(), 1); }
    ~AlarmTest() override { unsetenv("TESTMOD_LOG"); }

    std::vector<ModEvent> Events(const std::string &what = "")
    {
        std::vector<ModEvent> events;
        std::istringstream in(ReadFile(ModLog));
        ModEvent e;
        while (in >> e.What >> e.Pid >> e.Tid >> e.A >> e.B)
            if (what.empty() || e.What == what)
                events.push_back(e);
        return events;
    }
    void SystemIni(const std::string &text) { WriteFile(Session.Prefix + "/system.ini", text); }
    // Starts an installer of the named hooks and waits until they are in.
    void StartInstaller(Child &child, const std::vector<std::string> &procs)
    {
        std::vector<std::string> argv = {BinPath("helper_window_hooker")};
        argv.insert(argv.end(), procs.begin(), procs.end());
        Spawn(child, argv);
        ASSERT_TRUE(child.WaitForOutput("ready", 10000)) << child.Captured;
    }
};

uint32_t ThisThreadId() { return uint32_t(syscall(SYS_gettid)); }
uint32_t Pid() { return uint32_t(getpid()); }

// Raises an alarm on a thread of its own; its result and thread id.
uint32_t AlarmOnNewThread(uint32_t code, uint32_t *threadId)
{
    uint32_t result = 99;
    std::thread t([&] {
        *threadId = ThisThreadId();
        result = WindowAlarm(WindowDesktop, code);
    });
    t.join();
    return result;
}

TEST_F(AlarmTest, HookOfAnotherProcessRunsHereOnTheRaisingThreadAfterInit)
{
    Child installer;
    StartInstaller(installer, {"HookTake"});
    uint32_t tid = 0;
    EXPECT_EQ(AlarmOnNewThread(5, &tid), 1u);

    std::vector<ModEvent> events = Events();
    std::vector<ModEvent> ours;
    for (const ModEvent &e : events)
        if (e.Pid == Pid())
            ours.push_back(e);
    ASSERT_EQ(ours.size(), 2u) << ReadFile(ModLog);
    EXPECT_EQ(ours[0].What, "init") << "the module attaches here before its hook runs";
    EXPECT_EQ(ours[0].A, 2u) << "attach count: installer and this process share the data";
    EXPECT_EQ(ours[1].What, "take");
    EXPECT_EQ(ours[1].Tid, tid) << "called on the raising thread";
    EXPECT_EQ(ours[1].A, 5u) << "with the alarm code";
    EXPECT_EQ(ours[1].B, 1u) << "after one init in this process";
    EXPECT_TRUE(ReadTones(Session.SpeakerLog).empty()) << "a taken alarm sounds no own tone";

    // A second alarm reuses the loaded module: no second init.
    EXPECT_EQ(WindowAlarm(WindowDesktop, 6), 1u);
    EXPECT_EQ(Events("init").size(), 2u);

    // Released: the hook is no longer called, the module loaded only for it
    // is freed here (term runs here), and code 0 gets the own tone.
    Signal(installer, SIGUSR1);
    ASSERT_TRUE(installer.WaitForOutput("released", 10000));
    EXPECT_EQ(WindowAlarm(WindowDesktop, 0), 1u);
    EXPECT_EQ(Events("take").size(), 2u);
    std::vector<ModEvent> terms = Events("term");
    ASSERT_EQ(terms.size(), 1u) << ReadFile(ModLog);
    EXPECT_EQ(terms[0].Pid, Pid());
    EXPECT_EQ(ReadTones(Session.SpeakerLog).size(), 1u);
    Signal(installer, SIGTERM);
    EXPECT_EQ(installer.Wait(), 0);
}

TEST_F(AlarmTest, PassingHookLeavesTheOwnToneFromTheSystemValues)
{
    SystemIni("[System]\nAlarmsEnabled=1\nWarningFrequency=1000\nWarningDuration=200\n"
              "NoteFrequency=1500\nNoteDuration=120\nErrorFrequency=300\nErrorDuration=250\n");
    Child installer;
    StartInstaller(installer, {"HookPass"});
    struct Case {
        uint32_t Code, Expected, FrequencyHz, DurationMs;   // FrequencyHz 0 = no tone
    } cases[] = {
        {0, 1, 1000, 200},
        {1, 1, 1500, 120},
        {2, 1, 300, 250},
        {3, 0, 0, 0},
        {998, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Code);
        size_t before = ReadTones(Session.SpeakerLog).size();
        size_t passesBefore = Events("pass").size();
        int64_t start = MonotonicNs();
        EXPECT_EQ(WindowAlarm(WindowDesktop, c.Code), c.Expected);
        int64_t elapsedMs = (MonotonicNs() - start) / 1000000;
        EXPECT_EQ(Events("pass").size(), passesBefore + 1) << "the hook saw it first";
        std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
        if (c.FrequencyHz == 0) {
            EXPECT_EQ(tones.size(), before);
            continue;
        }
        ASSERT_EQ(tones.size(), before + 1);
        EXPECT_EQ(tones.back().FrequencyHz, c.FrequencyHz);
        EXPECT_EQ(tones.back().DurationMs, c.DurationMs);
        EXPECT_GE(elapsedMs, int64_t(c.DurationMs) * 9 / 10) << "the call lasts the tone";
    }

    // Switched off, read afresh: no tone, and the alarm was not taken.
    SystemIni("[System]\nAlarmsEnabled=0\n");
    size_t before = ReadTones(Session.SpeakerLog).size();
    for (uint32_t code : {0u, 1u, 2u})
        EXPECT_EQ(WindowAlarm(WindowDesktop, code), 0u);
    EXPECT_EQ(ReadTones(Session.SpeakerLog).size(), before);
}

TEST_F(AlarmTest, NewestHookFirstUntilOneTakes)
{
    Child installer;
    StartInstaller(installer, {"HookTake", "HookPass"});   // HookPass is the newest
    EXPECT_EQ(WindowAlarm(WindowDesktop, 0), 1u);
    std::vector<ModEvent> events = Events();
    std::vector<std::string> calls;
    for (const ModEvent &e : events)
        if (e.What == "take" || e.What == "pass")
            calls.push_back(e.What);
    EXPECT_EQ(calls, (std::vector<std::string>{"pass", "take"}));
    EXPECT_TRUE(ReadTones(Session.SpeakerLog).empty());
}

TEST_F(AlarmTest, KilledInstallersHookIsNotCalled)
{
    Child installer;
    StartInstaller(installer, {"HookTake"});
    EXPECT_EQ(WindowAlarm(WindowDesktop, 1), 1u);
    ASSERT_EQ(Events("take").size(), 1u);
    Signal(installer, SIGKILL);
    EXPECT_EQ(installer.Wait(), 128 + SIGKILL);

    EXPECT_EQ(WindowAlarm(WindowDesktop, 1), 1u) << "the note tone sounded instead";
    EXPECT_EQ(Events("take").size(), 1u);
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].FrequencyHz, uint32_t(WindowSystemValue(WindowDesktop, SystemValueNoteFrequency)));
    // Loaded here only for the dead hook: freed again.
    std::vector<ModEvent> terms = Events("term");
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].Pid, Pid());
}

TEST_F(AlarmTest, NoHooksAtAll)
{
    EXPECT_EQ(WindowAlarm(WindowDesktop, 2), 1u);
    EXPECT_EQ(WindowAlarm(WindowDesktop, 7), 0u);
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].FrequencyHz, uint32_t(WindowSystemValue(WindowDesktop, SystemValueErrorFrequency)));
}

TEST_F(AlarmTest, SystemValuesFromTheFile)
{
    struct Case {
        const char *Name;
        const char *Text;   // null = no file
        uint32_t Index;
        int32_t Expected;
    } cases[] = {
        {"no file: alarms on", nullptr, SystemValueAlarmsEnabled, 1},
        {"no file: warning", nullptr, SystemValueWarningFrequency, 1200},
        {"no file: note duration", nullptr, SystemValueNoteDuration, 100},
        {"no file: error", nullptr, SystemValueErrorDuration, 300},
        {"set", "[System]\nWarningFrequency=1000\n", SystemValueWarningFrequency, 1000},
        {"keys and section ignore case, spaces and CR dropped", "[system]\r\n  notefrequency = 660 \r\n",
         SystemValueNoteFrequency, 660},
        {"another section does not count", "[Other]\nErrorFrequency=500\n[System]\n", SystemValueErrorFrequency, 440},
        {"first occurrence counts", "[System]\nErrorDuration=10\nErrorDuration=20\n", SystemValueErrorDuration, 10},
        {"not a number", "[System]\nWarningDuration=12ms\n", SystemValueWarningDuration, 150},
        {"empty value", "[System]\nWarningDuration=\n", SystemValueWarningDuration, 150},
        {"out of range frequency", "[System]\nNoteFrequency=5\n", SystemValueNoteFrequency, 880},
        {"out of range duration", "[System]\nNoteDuration=999999\n", SystemValueNoteDuration, 100},
        {"huge number", "[System]\nNoteDuration=99999999999999999999\n", SystemValueNoteDuration, 100},
        {"negative", "[System]\nErrorDuration=-5\n", SystemValueErrorDuration, 300},
        {"alarms off", "[System]\nAlarmsEnabled=0\n", SystemValueAlarmsEnabled, 0},
        {"alarms not 0 or 1", "[System]\nAlarmsEnabled=7\n", SystemValueAlarmsEnabled, 1},
        {"no newline at the end", "[System]\nErrorFrequency=2000", SystemValueErrorFrequency, 2000},
        {"binary junk", "\x01\xff[Sys\0tem]\n==\n[", SystemValueAlarmsEnabled, 1},
        {"unknown index", "[System]\nWarningFrequency=1000\n", 12, 0},
        // Each range at its edges: the lowest and highest value are taken,
        // one beyond either end gives the default.
        {"frequency 20", "[System]\nWarningFrequency=20\n", SystemValueWarningFrequency, 20},
        {"frequency 19", "[System]\nWarningFrequency=19\n", SystemValueWarningFrequency, 1200},
        {"frequency 32767", "[System]\nNoteFrequency=32767\n", SystemValueNoteFrequency, 32767},
        {"frequency 32768", "[System]\nNoteFrequency=32768\n", SystemValueNoteFrequency, 880},
        {"error frequency 20", "[System]\nErrorFrequency=20\n", SystemValueErrorFrequency, 20},
        {"error frequency 32768", "[System]\nErrorFrequency=32768\n", SystemValueErrorFrequency, 440},
        {"duration 0", "[System]\nWarningDuration=0\n", SystemValueWarningDuration, 0},
        {"duration -1", "[System]\nWarningDuration=-1\n", SystemValueWarningDuration, 150},
        {"duration 5000", "[System]\nNoteDuration=5000\n", SystemValueNoteDuration, 5000},
        {"duration 5001", "[System]\nNoteDuration=5001\n", SystemValueNoteDuration, 100},
        {"error duration 5000", "[System]\nErrorDuration=5000\n", SystemValueErrorDuration, 5000},
        {"error duration 5001", "[System]\nErrorDuration=5001\n", SystemValueErrorDuration, 300},
        {"alarms 1", "[System]\nAlarmsEnabled=1\n", SystemValueAlarmsEnabled, 1},
        {"alarms -1", "[System]\nAlarmsEnabled=-1\n", SystemValueAlarmsEnabled, 1},
        {"alarms 2", "[System]\nAlarmsEnabled=2\n", SystemValueAlarmsEnabled, 1},
    };
    std::string path = Session.Prefix + "/system.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        unlink(path.c_str());
        if (c.Text)
            WriteFile(path, c.Text);
        EXPECT_EQ(WindowSystemValue(WindowDesktop, c.Index), c.Expected);
    }
}

TEST_F(AlarmTest, SystemValuesRefuseWhatIsNotASmallRegularFile)
{
    std::string path = Session.Prefix + "/system.ini";
    struct Case {
        const char *Name;
        std::string Make;
    } cases[] = {
        {"a FIFO never blocks", "mkfifo '" + path + "'"},
        {"a directory", "mkdir '" + path + "'"},
        {"a file over the cap", "head -c 70000 /dev/zero | tr '\\0' ' ' > '" + path +
                                    "' && printf '\\n[System]\\nWarningFrequency=1000\\n' >> '" + path + "'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(system(("rm -rf '" + path + "' && " + c.Make).c_str()), 0);
        int64_t start = MonotonicNs();
        EXPECT_EQ(WindowSystemValue(WindowDesktop, SystemValueWarningFrequency), 1200);
        EXPECT_LT(MonotonicNs() - start, 1000 * 1000000LL);
    }
}

} // namespace
