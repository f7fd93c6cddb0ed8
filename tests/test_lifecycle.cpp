// SPDX-License-Identifier: MIT
// Stopping and restarting the service as a service manager does: SIGTERM
// while waves and tunes play ends the real `tolv shell` at once and cleanly,
// and a service whose process was killed, or stopped while programs keep the
// library loaded, never blocks the next one. Where a test reads the claim,
// this process loads the library too, as a program that raised an alarm
// would, so the shared record outlives every shell.
#include "service/start.h"
#include "tests/alsa_paced.h"
#include "tests/pause_points.h"
#include "tests/recorder_fixture.h"
#include "tests/service_fixture.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

enum : uint32_t {
    LongToneHz = 660,    // the notes of the long tune (code 11)
    ShortToneHz = 784,   // the short tune (code 12) that shows a service serves
    LongTuneNotes = 20,
    WaveRateHz = 8000,
    LongWaveSeconds = 12,
};

// The shell's stop, measured from the signal to the exit; generous, since a
// loaded machine delays both ends: what matters is that it is far below the
// 12 s the wave would last. The bench gives the real figure.
const int64_t StopBoundMs = 3000;

struct LifecycleTest : ServiceTest {
    uint32_t Module = 0;
    SharedSegment *Segment = nullptr;   // null until AttachHere
    std::string WaveOut, MdmLog;

    void SetUp() override
    {
        ServiceTest::SetUp();
        WaveOut = Session.Root + "/heard.wav";
        MdmLog = Session.Root + "/mdm.log";
        setenv("TOLV_AUDIO", ("wav:" + WaveOut).c_str(), 1);
        ASSERT_TRUE(WriteWave(Session.DriveC("LONG.WAV"), WaveRateHz * LongWaveSeconds));
        std::vector<std::string> longNotes(LongTuneNotes, "04 02");   // quarter notes E5, 399 ms at tempo 145
        WriteFile(Session.DriveC("TUNES.$$A"),
                  TuneSectionText("Long", 145, longNotes) + TuneSectionText("Short", 145, {"06 00", "06 00"}));
        WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n"
                     "3=C:\\LONG.WAV#cached#50\n10=C:\\LONG.WAV#one-off#50\n"
                     "11=C:\\TUNES.$$A+Long#long#70\n12=C:\\TUNES.$$A+Short#short#70\n");
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        if (Module != 0)
            ModuleFree(Module);
        unsetenv("TOLV_MDM_LOG");
        unsetenv("TOLV_MDM_PLAY_MS");
    }
    // Loads the library here: this process then keeps the shared record, its
    // semaphores and the session's process table alive between shells.
    void AttachHere()
    {
        char fail[260];
        ASSERT_EQ(ModuleLoad(fail, sizeof fail, "TOLV", &Module), HostOk) << fail;
        void *record = nullptr;
        ASSERT_EQ(ModuleQueryProc(Module, "HostModuleRecord", &record), HostOk);
        Segment = *reinterpret_cast<SharedSegment **>(static_cast<const ModuleRecord *>(record)->SharedData);
    }
    // The recording media control library in the shells started from now on.
    void UseRecorder(int playMs)
    {
        setenv("TOLV_LIBPATH", (std::string(TOLV_BIN_DIR) + "/recorder:" + TOLV_BIN_DIR).c_str(), 1);
        setenv("TOLV_MDM_LOG", MdmLog.c_str(), 1);
        setenv("TOLV_MDM_PLAY_MS", std::to_string(playMs).c_str(), 1);
    }
    std::vector<Command> DeviceLog() { return ParseLog(ReadFile(MdmLog)); }

    template <typename F> bool WaitUntil(F done, int timeoutMs)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (!done()) {
            if (MonotonicNs() > end)
                return false;
            usleep(5000);
        }
        return true;
    }
    size_t TonesAt(uint32_t frequencyHz, int64_t fromNs = 0)
    {
        size_t n = 0;
        for (const Tone &t : ReadTones(Session.SpeakerLog))
            n += t.FrequencyHz == frequencyHz && t.StartNs >= fromNs;
        return n;
    }
    // Frames the real device has written to the WAV output so far.
    int64_t FramesHeard()
    {
        SF_INFO info{};
        SNDFILE *f = sf_open(WaveOut.c_str(), SFM_READ, &info);
        if (f == nullptr)
            return 0;
        sf_close(f);
        return info.frames;
    }
    uint64_t Claim() { return Segment ? Segment->ServiceClaim.load() : 0; }
    uint32_t ClaimProcessId() { return uint32_t(Claim() >> 8) & 0xFFFFFF; }
    // A shell started now serves: the short tune of code 12 sounds.
    void ExpectANewShellServes()
    {
        StartShell();
        if (Segment) {
            EXPECT_EQ(ClaimProcessId(), uint32_t(Shell.Pid));
        }
        size_t before = TonesAt(ShortToneHz);
        std::vector<AlarmAnswer> a = Alarm({"12"});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].Answer, 1u);
        EXPECT_TRUE(WaitUntil([&] { return TonesAt(ShortToneHz) > before; }, 5000)) << "the new service plays";
    }
};

} // namespace

// SIGTERM or SIGINT while a wave, a tune or both play: the shell exits 0 at
// once, after its stop steps. The wave is stopped and its device closed, the
// tune cut between two notes, and every service thread has ended within the
// bound (the claim is given up only then, after the cache flush and the hook
// release). A new shell then starts and serves.
TEST_F(LifecycleTest, StopIsBoundedWhateverPlays)
{
    struct Row {
        const char *Name;
        std::vector<std::string> Codes;
        bool Wave, Tune;
        int Signal;
    };
    const Row rows[] = {
        {"a 12 s one-off wave", {"10"}, true, false, SIGTERM},
        {"a cached wave", {"3"}, true, false, SIGTERM},
        {"a long tune", {"11"}, false, true, SIGTERM},
        {"a cached wave and a tune at once", {"3", "11"}, true, true, SIGTERM},
        {"both at once, stopped with Ctrl-C", {"3", "11"}, true, true, SIGINT},
    };
    UseRecorder(LongWaveSeconds * 1000);
    AttachHere();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        unlink(MdmLog.c_str());
        StartShell();
        for (const std::string &code : row.Codes) {
            std::vector<AlarmAnswer> a = Alarm({code});
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].Answer, 1u);
        }
        if (row.Wave) {
            ASSERT_TRUE(WaitUntil([&] { return !Only(DeviceLog(), "play").empty(); }, 5000)) << ReadFile(MdmLog);
        }
        if (row.Tune) {
            ASSERT_TRUE(WaitUntil([&] { return TonesAt(LongToneHz) >= 2; }, 5000));
        }

        int64_t signalNs = MonotonicNs();
        Signal(Shell, row.Signal);
        int status = Shell.Wait(20000);
        int64_t stopMs = (MonotonicNs() - signalNs) / 1000000;
        EXPECT_EQ(status, 0) << Shell.Captured;
        EXPECT_LT(stopMs, StopBoundMs);
        EXPECT_EQ(Claim(), 0u) << "every service thread ended within the bound";
        RecordProperty(std::string("stop_ms_") + std::to_string(&row - rows), std::to_string(stopMs));

        std::vector<Command> log = DeviceLog();
        if (row.Wave) {
            std::vector<Command> played = Only(log, "played");
            ASSERT_EQ(played.size(), 1u) << Describe(log);
            EXPECT_EQ(played[0]["how"], "stop") << "stopped, not played to its end";
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(log.back().Is("close")) << "the device is closed last\n" << Describe(log);
            EXPECT_EQ(Only(log, "open").size(), Only(log, "close").size()) << Describe(log);
        }
        if (row.Tune) {
            EXPECT_LT(TonesAt(LongToneHz), size_t(LongTuneNotes)) << "the tune was cut";
            EXPECT_LE(TonesAt(LongToneHz, signalNs), 1u) << "at most the note in hand sounds after the signal";
        }
        ExpectANewShellServes();
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(20000), 0) << Shell.Captured;
    }
}

// The real media control library too, with the shell alone in its session
// (its detach is the last): the play on the WAV output ends at the stop, and
// the output is complete and far shorter than the wave.
TEST_F(LifecycleTest, StopEndsARealDevicePlay)
{
    StartShell();
    std::vector<AlarmAnswer> a = Alarm({"10"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    ASSERT_TRUE(WaitUntil([&] { return FramesHeard() > 0; }, 5000));
    int64_t signalNs = MonotonicNs();
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(20000), 0) << Shell.Captured;
    EXPECT_LT((MonotonicNs() - signalNs) / 1000000, StopBoundMs);
    int64_t frames = FramesHeard();
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, int64_t(WaveRateHz) * (LongWaveSeconds - 6)) << "the play ended at the stop";
    ExpectANewShellServes();
}

// The service's process killed (idle, mid-wave, mid-tune) or stopped, while
// a program that raised an alarm keeps the library loaded and sleeps: a new
// shell starts, takes the claim, and serves that program's next alarm. A
// further shell is refused while the new one lives.
TEST_F(LifecycleTest, NewShellAfterTheServiceHasGone)
{
    struct Row {
        const char *Name;
        int Signal;
        const char *Playing;   // code raised just before the signal, or ""
    };
    const Row rows[] = {
        {"killed while idle", SIGKILL, ""},
        {"killed mid-wave", SIGKILL, "10"},
        {"killed mid-tune", SIGKILL, "11"},
        {"stopped cleanly", SIGTERM, ""},
    };
    AttachHere();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        unlink(WaveOut.c_str());
        StartShell();
        pid_t first = Shell.Pid;
        Child client;
        Spawn(client, {BinPath("helper_tolv_client"), "raise", "12", "wait", "12"});
        ASSERT_TRUE(client.WaitForOutput("waiting", 10000)) << client.Captured;
        EXPECT_NE(client.Captured.find("alarm 12 1 "), std::string::npos) << client.Captured;

        if (std::string(row.Playing) == "10") {
            Alarm({"10"});
            ASSERT_TRUE(WaitUntil([&] { return FramesHeard() > 0; }, 5000));
        } else if (std::string(row.Playing) == "11") {
            Alarm({"11"});
            ASSERT_TRUE(WaitUntil([&] { return TonesAt(LongToneHz) >= 2; }, 5000));
        }
        Signal(Shell, row.Signal);
        Shell.Wait(20000);
        EXPECT_EQ(ClaimProcessId(), row.Signal == SIGKILL ? uint32_t(first) : 0u)
            << "a killed service leaves its claim, a stopped one gives it up";

        StartShell();
        EXPECT_EQ(ClaimProcessId(), uint32_t(Shell.Pid)) << "taken over";
        EXPECT_EQ(Segment->State.ServiceProcessId.load(), uint32_t(Shell.Pid));
        EXPECT_EQ(Segment->State.DispatcherRunning.load(), 1u);

        size_t before = TonesAt(ShortToneHz);
        Signal(client, SIGUSR1);
        EXPECT_EQ(client.Wait(10000), 0) << client.Captured;
        size_t last = client.Captured.rfind("alarm 12 ");
        ASSERT_NE(last, std::string::npos) << client.Captured;
        EXPECT_EQ(client.Captured.compare(last, 11, "alarm 12 1 "), 0) << client.Captured;
        EXPECT_TRUE(WaitUntil([&] { return TonesAt(ShortToneHz) > before; }, 5000))
            << "the sleeping program's next alarm is served by the new service\n" << client.Captured;
        // Nothing the old service left on the device record (its wave's
        // handle, its device) touches the new one's first wave.
        int64_t heard = FramesHeard();
        std::vector<AlarmAnswer> wave = Alarm({"10"});
        ASSERT_EQ(wave.size(), 1u);
        EXPECT_EQ(wave[0].Answer, 1u);
        EXPECT_TRUE(WaitUntil([&] { return FramesHeard() > heard; }, 5000)) << "the new service plays a wave";
        EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")).find("Error="), std::string::npos) << "no device error";

        std::string output;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "shell"}, &output, {}, 20000), 3) << output;
        EXPECT_NE(output.find("a service is already running in this session (process " +
                              std::to_string(Shell.Pid) + ")"),
                  std::string::npos)
            << output;
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(20000), 0) << Shell.Captured;
    }
}

// A single sound longer than the stop's bound: a whole note at tempo 0
// (3082 ms) and a 5000 ms fallback tone (code 2, nothing configured). The
// stop cuts it, on the log: speaker and on a paced ALSA stream, so the shell
// exits 0 well within its bound with every stop step done: all threads
// ended (the claim is given up only then), the hook released (another
// process's alarm 0 gets the window system's own tone), and a new shell
// serves. The tone's recorded end is the stop, not its scheduled end.
TEST_F(LifecycleTest, LongSoundIsCutAtStop)
{
    // Generous for a loaded 2-core machine, yet far below the 2.8-4.7 s the
    // cut sounds had left to play when the signal came.
    const int64_t CutStopBoundMs = 1500;
    const uint32_t FallbackMs = 5000, WholeNoteMs = 3082;
    struct Row {
        const char *Name;
        const char *Code;
        bool Alsa;
        uint32_t ToneMs;
    };
    const Row rows[] = {
        {"whole note at tempo 0, log:", "11", false, WholeNoteMs},
        {"5000 ms fallback tone, log:", "2", false, FallbackMs},
        {"whole note at tempo 0, paced ALSA", "11", true, WholeNoteMs},
        {"5000 ms fallback tone, paced ALSA", "2", true, FallbackMs},
    };
    WriteFile(Session.DriveC("TUNES.$$A"),
              TuneSectionText("Long", 0, {"00 02"}) + TuneSectionText("Short", 145, {"06 00", "06 00"}));
    WriteSystemValues(1, 1000, 40, 1100, 40, 1200, int(FallbackMs));
    PacedPcm pcm(Session.Root);
    const std::string logSpeaker = "TOLV_SPEAKER=log:" + Session.SpeakerLog;
    AttachHere();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        setenv("TOLV_SPEAKER", row.Alsa ? ("alsa:" + pcm.Name).c_str() : ("log:" + Session.SpeakerLog).c_str(), 1);
        pcm.Clear();
        unlink(Session.SpeakerLog.c_str());
        StartShell();
        std::vector<AlarmAnswer> a = Alarm({row.Code});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].Answer, 1u);
        // The long tone sounds; the signal comes some way into it.
        int64_t toneNs = 0;
        if (row.Alsa) {
            ASSERT_TRUE(pcm.WaitFor("sound", 1, 5000));
            toneNs = pcm.EventsOf("sound").at(0).TimeNs;
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !AudibleTones(0, 0).empty(); }, 5000));
            Tone t = AudibleTones(0, 0).at(0);
            EXPECT_EQ(t.DurationMs, row.ToneMs);
            toneNs = t.StartNs;
        }
        usleep(300000);

        int64_t signalNs = MonotonicNs();
        Signal(Shell, SIGTERM);
        int status = Shell.Wait(20000);
        int64_t stopMs = (MonotonicNs() - signalNs) / 1000000;
        EXPECT_EQ(status, 0) << Shell.Captured;
        EXPECT_LT(stopMs, CutStopBoundMs);
        EXPECT_EQ(Claim(), 0u) << "every service thread ended within the bound, after its stop steps";
        RecordProperty(std::string("cut_stop_ms_") + std::to_string(&row - rows), std::to_string(stopMs));

        int64_t scheduledEndNs = toneNs + int64_t(row.ToneMs) * 1000000;
        if (row.Alsa) {
            std::vector<PacedEvent> stops = pcm.EventsOf("stop");
            ASSERT_FALSE(stops.empty()) << "the stream was stopped\n" << ReadFile(pcm.LogPath);
            const PacedEvent &stop = stops.front();
            EXPECT_GE(stop.TimeNs, signalNs);
            EXPECT_LT(stop.TimeNs, signalNs + CutStopBoundMs * 1000000) << "dropped at the stop";
            // Frames consumed: the 20 ms lead and what sounded until the stop.
            EXPECT_LT(stop.Pos, uint64_t(48000) * (row.ToneMs / 2) / 1000) << "far less than the whole tone";
            EXPECT_EQ(pcm.EventsOf("sound").size(), 1u) << "nothing sounded after the cut";
        } else {
            std::vector<Tone> tones = AudibleTones(0, 0);
            ASSERT_EQ(tones.size(), 1u) << "nothing sounded after the cut";
            EXPECT_GE(tones[0].CutNs, signalNs) << "the tone's log records its cut";
            EXPECT_LT(tones[0].CutNs, signalNs + CutStopBoundMs * 1000000);
            EXPECT_LT(tones[0].CutNs, scheduledEndNs);
        }

        // No hook is left: alarm 0 from another process gets the window
        // system's own tone (1000 Hz, 40 ms), in that process.
        size_t ownBefore = TonesAt(1000);
        std::string output;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "0"}, &output, {logSpeaker}), 0) << output;
        EXPECT_NE(output.find("no service: answered by the window system's own tone"), std::string::npos) << output;
        EXPECT_EQ(TonesAt(1000), ownBefore + 1);

        setenv("TOLV_SPEAKER", ("log:" + Session.SpeakerLog).c_str(), 1);
        ExpectANewShellServes();
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(20000), 0) << Shell.Captured;
    }
}

// A program that ran the service and goes on after freeing the library:
// the stop silenced its speaker only while service threads could sound, so
// a tone of its own afterwards sounds and lasts its time.
TEST_F(LifecycleTest, SpeakerSoundsAgainOnceTheServiceHasStopped)
{
    Child service;
    Spawn(service, {BinPath("helper_tolv_client"), "start", "beep"}, {"VELDRANE_PROCESS=YES"});
    ASSERT_TRUE(service.WaitForOutput("ready", 20000)) << service.Captured;
    Signal(service, SIGTERM);
    EXPECT_EQ(service.Wait(20000), 0) << service.Captured;
    EXPECT_NE(service.Captured.find("freed threads 0"), std::string::npos) << service.Captured;
    size_t at = service.Captured.find("beep ");
    ASSERT_NE(at, std::string::npos) << service.Captured;
    uint32_t result = 99;
    double tookMs = 0;
    sscanf(service.Captured.c_str() + at, "beep %u %lf", &result, &tookMs);
    EXPECT_EQ(result, HostOk);
    EXPECT_GE(tookMs, 45.0) << "the tone lasted its time";
    EXPECT_EQ(TonesAt(1500), 1u) << "and was logged";
}

// What one `helper_tolv_client start` said of its start: the cause
// (ServiceStarted, ServiceAlreadyRunning ...), -1 when it said nothing.
static int StartCause(const std::string &output)
{
    size_t at = output.find(" cause ");
    return at == std::string::npos ? -1 : atoi(output.c_str() + at + 7);
}

// A dead service's claim is taken over in one step: of several starts at
// once exactly one runs the service, and the others are refused. Each
// start tells its own cause (a field of the shared record would show the
// last writer only, however many won).
TEST_F(LifecycleTest, DeadClaimGoesToExactlyOneOfManyStarts)
{
    AttachHere();
    Child dead;
    Spawn(dead, {BinPath("helper_tolv_client"), "start"}, {"VELDRANE_PROCESS=YES"});
    ASSERT_TRUE(dead.WaitForOutput("ready", 20000)) << dead.Captured;
    pid_t deadPid = dead.Pid;
    Signal(dead, SIGKILL);
    dead.Wait(10000);
    ASSERT_EQ(ClaimProcessId(), uint32_t(deadPid)) << "the killed service left its claim";
    ASSERT_NE(Claim(), 0u);

    std::vector<Child> starters(4);
    for (Child &c : starters)
        Spawn(c, {BinPath("helper_tolv_client"), "start"}, {"VELDRANE_PROCESS=YES"});
    int running = 0, refused = 0;
    pid_t winner = 0;
    for (Child &c : starters) {
        ASSERT_TRUE(c.WaitForOutput("ready", 20000)) << c.Captured;
        int cause = StartCause(c.Captured);
        if (cause == int(ServiceStarted)) {
            running++;
            winner = c.Pid;
        }
        refused += cause == int(ServiceAlreadyRunning);
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(ClaimProcessId(), uint32_t(winner));
    for (Child &c : starters) {
        Signal(c, SIGTERM);
        EXPECT_EQ(c.Wait(10000), 0) << c.Captured;
    }
    EXPECT_EQ(Claim(), 0u) << "the winner gave the claim up at its stop";
}

// Two starts held between their test of the claim and the claim itself,
// both having found it free (or a killed service's): the one let go first
// runs the service, and the other, let go after that, must find the new
// claim and refuse, naming the winner. Held this way every time, a claim
// written by a plain store after the test lets both win.
TEST_F(LifecycleTest, StartsHeldBetweenTestAndClaimMakeOneService)
{
    struct Row {
        const char *Name;
        bool KilledBefore;
    };
    const Row rows[] = {
        {"no service before", false},
        {"a killed service's claim", true},
    };
    AttachHere();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.KilledBefore) {
            Child dead;
            Spawn(dead, {BinPath("helper_tolv_client"), "start"}, {"VELDRANE_PROCESS=YES"});
            ASSERT_TRUE(dead.WaitForOutput("ready", 20000)) << dead.Captured;
            pid_t deadPid = dead.Pid;
            Signal(dead, SIGKILL);
            dead.Wait(10000);
            ASSERT_EQ(ClaimProcessId(), uint32_t(deadPid));
        } else {
            ASSERT_EQ(Claim(), 0u);
        }
        std::string dir = Session.Root + "/pause-" + std::to_string(&row - rows);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        PausePoints pause(dir);
        Child starters[2];
        for (Child &c : starters)
            Spawn(c, {BinPath("helper_tolv_client"), "start"}, {"VELDRANE_PROCESS=YES", pause.Environment("start-claim")});
        Arrival first, second;
        ASSERT_TRUE(pause.Next(&first, 20000)) << "a start reaches its claim";
        ASSERT_TRUE(pause.Next(&second, 20000)) << "both starts reach their claim";
        ASSERT_NE(first.Pid, second.Pid);
        Child &firstChild = starters[0].Pid == first.Pid ? starters[0] : starters[1];
        Child &secondChild = starters[0].Pid == first.Pid ? starters[1] : starters[0];

        // Let each go in turn; any later arrival (a start that tries again)
        // is let go at once.
        auto waitReleasing = [&](Child &c) {
            int64_t end = MonotonicNs() + 20000 * int64_t(1000000);
            while (!c.WaitForOutput("ready", 50)) {
                Arrival again;
                if (pause.Next(&again, 0))
                    pause.Release(again);
                if (MonotonicNs() > end)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(pause.Release(first));
        ASSERT_TRUE(waitReleasing(firstChild)) << firstChild.Captured;
        ASSERT_TRUE(pause.Release(second));
        ASSERT_TRUE(waitReleasing(secondChild)) << secondChild.Captured;

        EXPECT_EQ(StartCause(firstChild.Captured), int(ServiceStarted)) << firstChild.Captured;
        EXPECT_EQ(StartCause(secondChild.Captured), int(ServiceAlreadyRunning)) << secondChild.Captured;
        EXPECT_NE(secondChild.Captured.find("owner " + std::to_string(first.Pid)), std::string::npos)
            << secondChild.Captured;
        EXPECT_EQ(ClaimProcessId(), uint32_t(first.Pid));
        for (Child &c : starters) {
            Signal(c, SIGTERM);
            EXPECT_EQ(c.Wait(10000), 0) << c.Captured;
        }
        EXPECT_EQ(Claim(), 0u) << "the winner gave the claim up at its stop";
    }
}

// The stop waits for the three service threads for a bound in all, not
// for a bound per thread: with all three held where they would end, the
// shell is gone within its second (2 s allowed on a loaded machine; a bound
// per thread takes 2.4 s at least). It keeps the claim it could not give
// up, and the next shell takes it from the ended process.
TEST_F(LifecycleTest, StopWaitsForItsThreadsWithinOneBoundInAll)
{
    const int64_t AllThreadsBoundMs = 2000;
    AttachHere();
    std::string dir = Session.Root + "/pause";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    PausePoints pause(dir);
    Spawn(Shell, {BinPath("tolv"), "shell"}, {pause.Environment("thread-end")});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    pid_t shellPid = Shell.Pid;

    int64_t signalNs = MonotonicNs();
    Signal(Shell, SIGTERM);
    int held = 0;
    Arrival a;
    while (held < 3 && pause.Next(&a, 5000))
        held += a.Pid == shellPid;
    EXPECT_EQ(held, 3) << "each service thread reaches its end";
    int status = Shell.Wait(20000);
    int64_t stopMs = (MonotonicNs() - signalNs) / 1000000;
    EXPECT_EQ(status, 0) << Shell.Captured;
    EXPECT_LT(stopMs, AllThreadsBoundMs) << "the stop waited longer than its bound in all";
    EXPECT_EQ(ClaimProcessId(), uint32_t(shellPid)) << "threads that outlast the bound keep the claim";
    ExpectANewShellServes();
}

// A start that cannot serve says so: under a low open-file limit the shell
// either prints ready and serves (an alarm is answered by the service), or
// exits 1 naming the limit and what failed; never ready with nothing
// reaching it. The service's segments, locks and standard streams need more
// than 9 descriptors, so 6 and 9 refuse; 64 is plenty.
TEST_F(ServiceTest, ShellUnderAnOpenFileLimitServesOrRefusesWithTheCause)
{
    enum Outcome { Either, Refuses, Serves };
    struct Row {
        int Limit;
        Outcome Expected;
    } rows[] = {{6, Refuses}, {8, Either}, {9, Refuses}, {10, Either}, {12, Either}, {16, Either}, {64, Serves}};
    for (const Row &row : rows) {
        SCOPED_TRACE("ulimit -n " + std::to_string(row.Limit));
        Child shell;
        Spawn(shell, {"/bin/sh", "-c", "ulimit -n " + std::to_string(row.Limit) + " && exec \"$0\" shell",
                      BinPath("tolv")});
        bool ready = shell.WaitForShellReady(20000);
        if (ready) {
            EXPECT_NE(row.Expected, Refuses) << shell.Captured;
            std::vector<AlarmAnswer> a = Alarm({"998"});
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].Source, "from the service") << "ready, so the service serves\n" << shell.Captured;
            Signal(shell, SIGTERM);
            EXPECT_EQ(shell.Wait(10000), 0) << shell.Captured;
            continue;
        }
        EXPECT_NE(row.Expected, Serves) << shell.Captured;
        EXPECT_EQ(shell.Wait(10000), 1) << shell.Captured;
        EXPECT_NE(shell.Captured.find("the open-file limit is " + std::to_string(row.Limit) + " (ulimit -n)"),
                  std::string::npos)
            << shell.Captured;
        EXPECT_NE(shell.Captured.find("Too many open files"), std::string::npos) << "the call that failed\n"
                                                                                 << shell.Captured;
        std::vector<AlarmAnswer> a = Alarm({"998"});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_NE(a[0].Source, "from the service") << "no service is left behind";
    }
}
