// SPDX-License-Identifier: MIT
// The X bell bridge of a real `tolv shell` under a private Xvfb: bells rung
// with xkbbell sound the codes the profile maps them to (log: speaker and
// wav: output), a changed mapping is used at the next bell, the server's own
// bell is off while the shell runs and back after any exit, the display's end
// ends only the bridge, and without a display the shell says so.
#include "tests/service_fixture.h"
#include "tests/xvfb.h"
#include "shell/bell_bridge.h"

#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

struct BellBridgeTest : ServiceTest {
    XServer X;
    std::string Waves;

    void SetUp() override
    {
        ServiceTest::SetUp();
        if (!XvfbInstalled())
            GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb; scripts/bootstrap installs xvfb)";
        if (access("/usr/bin/xkbbell", X_OK) != 0)
            GTEST_SKIP() << "xkbbell is not installed (scripts/bootstrap installs x11-xkb-utils)";
        ASSERT_TRUE(StartXServer(X)) << "Xvfb did not name its display: " << X.Process.Captured;
        setenv("DISPLAY", X.Display.c_str(), 1);
        unsetenv("TOLV_X11_BELL");
        Waves = Session.Root + "/waves.wav";
        setenv("TOLV_AUDIO", ("wav:" + Waves).c_str(), 1);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        Signal(X.Process, SIGTERM);
        X.Process.Wait(10000);
        unsetenv("DISPLAY");
    }
    // The server's audible-bell control as Xlib reads it: 1, 0, or -1 when
    // the helper could not ask.
    int AudibleBell(const std::string &change = "", const std::string &display = "")
    {
        std::vector<std::string> argv = {BinPath("helper_xkb_controls"), display.empty() ? X.Display : display};
        if (!change.empty())
            argv.push_back(change);
        std::string output;
        if (testsupport::Run(argv, &output) != 0)
            return -1;
        size_t at = output.find("audible-bell ");
        return at == std::string::npos ? -1 : output[at + 13] - '0';
    }
    // Polls the control until it is `value` (the server restores it when it
    // has noticed the client's end).
    int AudibleBellBecomes(int value, int timeoutMs = 10000, const std::string &display = "")
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        int now = AudibleBell("", display);
        while (now != value && MonotonicNs() < end) {
            usleep(20000);
            now = AudibleBell("", display);
        }
        return now;
    }
    void Ring(const std::string &name = "", bool force = false, const std::string &display = "")
    {
        std::vector<std::string> argv = {"/usr/bin/xkbbell", "-display", display.empty() ? X.Display : display};
        if (force)
            argv.push_back("-force");
        if (!name.empty())
            argv.push_back(name);
        std::string output;
        ASSERT_EQ(testsupport::Run(argv, &output), 0) << output;
    }
    size_t WaveFrames()
    {
        SF_INFO info = {};
        SNDFILE *f = sf_open(Waves.c_str(), SFM_READ, &info);
        if (f == nullptr)
            return 0;
        sf_close(f);
        return size_t(info.frames);
    }
    size_t WaitForWaveFrames(size_t count, int timeoutMs = 5000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (WaveFrames() < count && MonotonicNs() < end)
            usleep(20000);
        return WaveFrames();
    }
};

// A mono wave of `frames` frames at 8000 Hz.
void WriteWave(const std::string &path, int frames)
{
    SF_INFO info = {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<int16_t> samples(size_t(frames), 3000);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

const std::string Entries = "[VORN2_AlarmSounds]\n0=C:\\W.$$A\n1=C:\\N.$$A\n2=C:\\E.$$A\n3=C:\\Q.WAV\n";

TEST_F(BellBridgeTest, BellsSoundTheirMappedCodesWhileTheServerBellIsOff)
{
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));   // 440 Hz
    WriteFile(Session.DriveC("E.$$A"), TuneSectionText("E", 290, {"04 04"}));   // 523 Hz
    WriteFile(Session.DriveC("N.$$A"), TuneSectionText("N", 290, {"04 00"}));   // 784 Hz
    WriteWave(Session.DriveC("Q.WAV"), 800);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    ASSERT_EQ(AudibleBell(), 1) << "a fresh server rings its own bell";
    StartShell();
    EXPECT_NE(Shell.Captured.find("bells of display " + X.Display + " sound through the profile ([TOLV_Bells]), forced "
                                  "ones too"),
              std::string::npos)
        << Shell.Captured;
    EXPECT_EQ(AudibleBell(), 0) << "the server's bell is off while the shell runs";

    // Default mapping: unnamed and Warning 0, MajorError 2, Question 3.
    struct Case {
        const char *Name;
        uint32_t FrequencyHz;   // 0: the wave of code 3
    } cases[] = {{"", 440}, {"Warning", 440}, {"MajorError", 523}, {"Question", 0}, {"Info", 784}};
    size_t tones = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name[0] ? c.Name : "(unnamed)");
        size_t frames = WaveFrames();
        Ring(c.Name);
        if (c.FrequencyHz == 0) {
            EXPECT_EQ(WaitForWaveFrames(frames + 800), frames + 800) << "code 3's wave reached the wav: output";
            continue;
        }
        std::vector<Tone> heard = AudibleTones(tones + 1);
        ASSERT_EQ(heard.size(), tones + 1);
        EXPECT_EQ(heard[tones].FrequencyHz, c.FrequencyHz);
        tones++;
    }

    // A forced bell is announced to no client; the bridge records it and
    // passes it on once. Forced bells carry no name: code 0.
    Ring("", true);
    std::vector<Tone> forced = AudibleTones(tones + 1);
    ASSERT_EQ(forced.size(), tones + 1);
    EXPECT_EQ(forced[tones].FrequencyHz, 440u);
    tones++;
    usleep(300000);
    EXPECT_EQ(AudibleTones().size(), tones) << "the forced bell sounded once";

    // A changed mapping takes effect at the next bell; values that are no
    // code, or request codes, keep the default.
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries +
                 "[TOLV_Bells]\nQuestion=2\nNone= 1 \nMajorError=0\nWarning=loud\nInfo=999\n");
    struct Case mapped[] = {{"Question", 523}, {"", 784}, {"MajorError", 440}, {"Warning", 440}, {"Info", 784}};
    for (const Case &c : mapped) {
        SCOPED_TRACE(std::string("mapped ") + c.Name);
        Ring(c.Name);
        std::vector<Tone> heard = AudibleTones(tones + 1);
        ASSERT_EQ(heard.size(), tones + 1);
        EXPECT_EQ(heard[tones].FrequencyHz, c.FrequencyHz);
        tones++;
    }

    // A clean stop gives the server its bell back.
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
    EXPECT_EQ(AudibleBellBecomes(1), 1);
}

// A bell name mapped to a code at the edges of the request codes: 998, 999,
// 1000 and 1012 are requests, not sounds, and keep the name's default code;
// 997 and 1013 are ordinary codes and sound their own tunes.
TEST_F(BellBridgeTest, MappingsAtTheRequestCodesEdges)
{
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));   // 440 Hz
    WriteFile(Session.DriveC("E.$$A"), TuneSectionText("E", 290, {"04 04"}));   // 523 Hz
    WriteFile(Session.DriveC("N.$$A"), TuneSectionText("N", 290, {"04 00"}));   // 784 Hz
    WriteFile(Session.DriveC("L.$$A"), TuneSectionText("L", 290, {"04 11"}));   // 262 Hz
    WriteFile(Session.DriveC("H.$$A"), TuneSectionText("H", 290, {"04 02"}));   // 660 Hz
    WriteWave(Session.DriveC("Q.WAV"), 800);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries + "997=C:\\L.$$A\n1013=C:\\H.$$A\n"
                 "[TOLV_Bells]\nInfo=998\nBadValue=999\nTerminalBell=1000\nFailure=1012\nStart=997\n"
                 "MinorError=1013\n");
    StartShell();
    struct Case {
        const char *Name;
        uint32_t FrequencyHz;
    } cases[] = {{"Info", 784},  {"BadValue", 523}, {"TerminalBell", 440}, {"Failure", 523},
                 {"Start", 262}, {"MinorError", 660}};
    size_t tones = AudibleTones().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Ring(c.Name);
        std::vector<Tone> heard = AudibleTones(tones + 1);
        ASSERT_EQ(heard.size(), tones + 1);
        EXPECT_EQ(heard[tones].FrequencyHz, c.FrequencyHz);
        tones = heard.size();
    }
}

TEST_F(BellBridgeTest, ServerBellComesBackAfterSigkillAndStaysAsTheUserLeftIt)
{
    StartShell();
    ASSERT_EQ(AudibleBell(), 0);
    Signal(Shell, SIGKILL);
    EXPECT_EQ(Shell.Wait(10000), 128 + SIGKILL);
    EXPECT_EQ(AudibleBellBecomes(1), 1) << "the server restored its bell when the killed shell's connection closed";

    // A bell the user had switched off stays off after the shell.
    ASSERT_EQ(AudibleBell("off"), 0);
    // The kernel lets go of a killed process's session locks a moment after
    // it is reaped; until then a new shell still sees the old service.
    Child second;
    for (int attempt = 0; attempt < 50; attempt++) {
        Spawn(second, {BinPath("tolv"), "shell"});
        if (second.WaitForShellReady(20000))
            break;
        second.Wait(5000);
        second.Captured.clear();
        close(second.OutFd);
        second.OutFd = -1;
        usleep(100000);
    }
    ASSERT_NE(second.ShellReadyAt(), std::string::npos) << second.Captured;
    EXPECT_NE(second.Captured.find("sound through the profile"), std::string::npos) << second.Captured;
    Signal(second, SIGKILL);
    second.Wait(10000);
    usleep(300000);
    EXPECT_EQ(AudibleBell(), 0);
}

TEST_F(BellBridgeTest, DisplayGoingAwayEndsOnlyTheBridge)
{
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    StartShell();
    Ring("Warning");
    ASSERT_EQ(AudibleTones(1).size(), 1u);
    Signal(X.Process, SIGKILL);
    X.Process.Wait(10000);
    EXPECT_TRUE(Shell.WaitForOutput("went away", 10000)) << Shell.Captured;
    std::vector<AlarmAnswer> a = Alarm({"0"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u) << "the service still serves";
    EXPECT_EQ(AudibleTones(2).size(), 2u);
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
}

TEST_F(BellBridgeTest, WithoutADisplayThereIsNoBridgeAndALineSaysWhy)
{
    struct Case {
        const char *Name;
        std::vector<std::string> Env;
        std::string Line;
    } cases[] = {
        {"no DISPLAY", {"-DISPLAY"}, "X bells: no X display (DISPLAY is not set)"},
        {"switched off", {"TOLV_X11_BELL=0"}, "X bells: TOLV_X11_BELL=0; bells of display " + X.Display},
        {"unreachable", {"DISPLAY=:64999"}, "X bells: display :64999 cannot be reached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Child shell;
        Spawn(shell, {BinPath("tolv"), "shell"}, c.Env);
        ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
        EXPECT_NE(shell.Captured.find(c.Line), std::string::npos) << shell.Captured;
        EXPECT_LT(shell.Captured.find("X bells:"), shell.ShellReadyAt()) << "the line comes before ready";
        EXPECT_EQ(AudibleBell(), 1) << "no bridge took the server's bell";
        Ring("Warning");
        usleep(300000);
        EXPECT_TRUE(AudibleTones().empty()) << "no bell reached the service";
        Signal(shell, SIGTERM);
        EXPECT_EQ(shell.Wait(10000), 0);
    }
}

// Without the RECORD extension forced bells cannot be seen; the line says so
// and every other bell still comes through.
TEST_F(BellBridgeTest, WithoutRecordForcedBellsAreNotPassedOn)
{
    XServer plain;
    ASSERT_TRUE(StartXServer(plain, "-extension RECORD")) << plain.Process.Captured;
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    Spawn(Shell, {BinPath("tolv"), "shell"}, {"DISPLAY=" + plain.Display});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    EXPECT_NE(Shell.Captured.find("(forced bells are not passed on: the server has no RECORD extension)"),
              std::string::npos)
        << Shell.Captured;
    std::string output;
    ASSERT_EQ(testsupport::Run({"/usr/bin/xkbbell", "-display", plain.Display, "Warning"}, &output), 0) << output;
    EXPECT_EQ(AudibleTones(1).size(), 1u);
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
    Signal(plain.Process, SIGTERM);
    plain.Process.Wait(10000);
}

// The tones of `frequencyHz` logged so far, once no new one has come for
// `quietMs` (or after `timeoutMs`).
size_t TonesOnceQuiet(const std::string &log, uint32_t frequencyHz, int quietMs, int timeoutMs)
{
    auto count = [&] {
        size_t n = 0;
        for (const Tone &t : ReadTones(log))
            n += t.FrequencyHz == frequencyHz;
        return n;
    };
    int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
    size_t last = count();
    int64_t changedAt = MonotonicNs();
    while (MonotonicNs() < end && MonotonicNs() - changedAt < int64_t(quietMs) * 1000000) {
        usleep(20000);
        size_t now = count();
        if (now != last) {
            last = now;
            changedAt = MonotonicNs();
        }
    }
    return last;
}

// Another program raises alarms over and over while a flood runs; each
// answer says whether the service gave it or the hand-over's time limit.
struct AlarmWatcher {
    std::atomic<bool> Done{false};
    std::atomic<int> Served{0}, TimedOut{0};
    std::thread Thread;

    void Start()
    {
        Thread = std::thread([this] {
            std::vector<std::string> argv = {BinPath("helper_tolv_client"), "hook"};
            for (int i = 0; i < 10; i++)
                argv.push_back("999");
            while (!Done.load()) {
                std::string output;
                testsupport::Run(argv, &output);
                for (size_t at = 0; (at = output.find("answer ", at)) != std::string::npos; at++) {
                    HookAnswer a = ParseHookAnswer(output.substr(at));
                    (a.By == "service" ? Served : TimedOut)++;
                }
            }
        });
    }
    void Stop()
    {
        Done = true;
        if (Thread.joinable())
            Thread.join();
    }
    ~AlarmWatcher() { Stop(); }
};

// Floods of bells, forced ones from one client (seen only through RECORD)
// and plain ones from twenty: the queued bells are taken together, each code
// once, so the service sounds a handful of tunes, not one per bell, and is
// idle soon after the flood; another program's alarms are answered by the
// service all along, not by the hand-over's time limit.
TEST_F(BellBridgeTest, FloodsOfBellsAreTakenTogetherAndOtherAlarmsStayServed)
{
    // Code 0 (an unnamed bell) sounds one 28 ms note of 440 Hz: a thousand
    // bells sounded one by one would keep the service busy for 30 s and more.
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    StartShell();
    ASSERT_NE(Shell.Captured.find("forced ones too"), std::string::npos) << Shell.Captured;
    struct Row {
        const char *Name;
        int Clients, Count;
        bool Force;
    } rows[] = {{"1000 forced bells, one client", 1, 1000, true}, {"10000 plain bells, 20 clients", 20, 500, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        size_t before = TonesOnceQuiet(Session.SpeakerLog, 440, 300, 5000);
        AlarmWatcher watcher;
        watcher.Start();
        std::string output;
        ASSERT_EQ(testsupport::Run({BinPath("helper_bell_flood"), X.Display, std::to_string(row.Clients),
                                    std::to_string(row.Count), row.Force ? "force" : "plain"},
                                   &output),
                  0)
            << output;
        EXPECT_NE(output.find("rung " + std::to_string(row.Clients * row.Count)), std::string::npos) << output;
        // Quiet for a second within 10 s: one bell after another would
        // still be sounding then.
        size_t after = TonesOnceQuiet(Session.SpeakerLog, 440, 1000, 10000);
        watcher.Stop();
        EXPECT_GE(after, before + 1) << "the flood was heard";
        EXPECT_LE(after, before + 60) << "queued bells are taken together";
        EXPECT_GT(watcher.Served.load(), 0);
        EXPECT_EQ(watcher.TimedOut.load(), 0) << "another program's alarms got only the time limit's answer";
    }
}

// The stop is bounded whatever the X server does: with a backlog of forced
// bells, and with the server stopped or killed under it, SIGTERM ends the
// shell within its bound (generous for a loaded machine; the bridge's own
// share is 0.3 s) and the server has its bell back once it runs again.
TEST_F(BellBridgeTest, StopIsBoundedWithABacklogAndAStoppedOrKilledServer)
{
    const int64_t StopBoundMs = 1500;
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    struct Row {
        const char *Name;
        int ServerSignal;   // 0: the server runs on
    } rows[] = {{"backlog", 0}, {"server stopped", SIGSTOP}, {"server killed", SIGKILL}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        XServer x;
        ASSERT_TRUE(StartXServer(x)) << x.Process.Captured;
        Child shell;
        Spawn(shell, {BinPath("tolv"), "shell"}, {"DISPLAY=" + x.Display});
        ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
        ASSERT_NE(shell.Captured.find("forced ones too"), std::string::npos) << shell.Captured;
        ASSERT_EQ(AudibleBell("", x.Display), 0);
        std::string output;
        ASSERT_EQ(testsupport::Run({BinPath("helper_bell_flood"), x.Display, "1", "1000", "force"}, &output), 0)
            << output;
        if (row.ServerSignal)
            Signal(x.Process, row.ServerSignal);
        int64_t signalNs = MonotonicNs();
        Signal(shell, SIGTERM);
        int status = shell.Wait(20000);
        int64_t stopMs = (MonotonicNs() - signalNs) / 1000000;
        EXPECT_EQ(status, 0) << shell.Captured;
        EXPECT_LT(stopMs, StopBoundMs) << shell.Captured;
        // A killed server may be noticed before the signal; a stopped one
        // has not gone away.
        if (row.ServerSignal != SIGKILL) {
            EXPECT_EQ(shell.Captured.find("no longer bridged"), std::string::npos) << "a stop is no loss";
        }
        if (row.ServerSignal == SIGSTOP)
            Signal(x.Process, SIGCONT);
        if (row.ServerSignal != SIGKILL) {
            EXPECT_EQ(AudibleBellBecomes(1, 10000, x.Display), 1) << "the bell is given back";
        }
        Signal(x.Process, SIGKILL);
        x.Process.Wait(10000);
    }
}

// A shell started while its display's server is stopped (it takes the
// connection and does not answer) says so, does not wait for it, and
// bridges its bells once the server runs again. (A display whose server
// starts only later is tried the same way; a test of it would need a
// display number chosen before its server, which servers of parallel
// tests could take.)
TEST_F(BellBridgeTest, DisplayDownAtTheStartIsBridgedOnceItIsUp)
{
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n" + Entries);
    XServer x;
    ASSERT_TRUE(StartXServer(x)) << x.Process.Captured;
    Signal(x.Process, SIGSTOP);
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"}, {"DISPLAY=" + x.Display});
    ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
    EXPECT_NE(shell.Captured.find("X bells: display " + x.Display +
                                  " does not answer; its bells are bridged once it answers"),
              std::string::npos)
        << shell.Captured;
    EXPECT_LT(shell.Captured.find("X bells:"), shell.ShellReadyAt()) << "the line comes before ready";
    Signal(x.Process, SIGCONT);
    EXPECT_TRUE(shell.WaitForOutput("bells of display " + x.Display + " sound through the profile", 10000))
        << shell.Captured;
    EXPECT_EQ(AudibleBellBecomes(0, 10000, x.Display), 0) << "the bridge took the server's bell";
    Ring("Warning", false, x.Display);
    EXPECT_EQ(AudibleTones(1).size(), 1u) << "a bell reached the service";
    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0);
    EXPECT_EQ(AudibleBellBecomes(1, 10000, x.Display), 1);
    Signal(x.Process, SIGKILL);
    x.Process.Wait(10000);
}

TEST(BellNames, DefaultCodes)
{
    struct {
        const char *Name;
        uint32_t Code;
    } cases[] = {{"", 0},         {"None", 0},     {"TerminalBell", 0}, {"Warning", 0}, {"Info", 1},
                 {"MinorError", 2}, {"MajorError", 2}, {"BadValue", 2},   {"Failure", 2}, {"Question", 3},
                 {"Start", 7},    {"End", 0},      {"question", 0},     {"Success", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(BellDefaultCode(c.Name), c.Code) << c.Name;
}

} // namespace
