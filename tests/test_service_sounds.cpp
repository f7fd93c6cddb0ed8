// SPDX-License-Identifier: MIT
// What the running service sounds: tunes answered before their first note,
// alarms raised during a long tune, the preloaded codes 3 to 6 and their
// reload requests, the default prefix, and the profile tools' edits taken up
// by the service.
#include "tests/pause_points.h"
#include "tests/service_fixture.h"

#include <sndfile.h>

namespace {

// Raises `code` through the alarm hook from a client process, which prints
// the monotonic time of the call.
HookAnswer RaiseFromClient(uint32_t code)
{
    std::string output;
    testsupport::Run({BinPath("helper_tolv_client"), "hook", std::to_string(code)}, &output);
    return ParseHookAnswer(output);
}

// The frames of the WAV output file at `path`, 0 while it has none.
int64_t FramesWritten(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return 0;
    sf_close(f);
    return info.frames;
}

} // namespace

// Tempo 290 gives factor 11: a quarter note lasts 28 ms. Tempo 0 gives 301:
// a half note lasts 1541 ms, long enough to hold the dispatcher.
TEST_F(ServiceTest, TuneIsAnsweredBeforeItsNotesAndBlocksLaterAlarms)
{
    WriteFile(Session.DriveC("TUNES.$$A"), TuneSectionText("Quick", 290, {"04 06", "04 04"}) +
                                               TuneSectionText("Long", 0, {"02 06"}));
    WriteProfile("[VORN2_AlarmSounds]\n8=C:\\TUNES.$$A+Quick\n9=C:\\tunes.$$a+long\n");
    StartShell();

    HookAnswer quick = RaiseFromClient(8);
    EXPECT_EQ(quick.Answer, 1u);
    std::vector<Tone> tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].FrequencyHz, 440u);
    EXPECT_EQ(tones[0].DurationMs, 28u);
    EXPECT_EQ(tones[1].FrequencyHz, 523u);

    // The long tune answers at once, not when it ends 1.5 s later.
    HookAnswer longTune = RaiseFromClient(9);
    EXPECT_EQ(longTune.Answer, 1u);
    EXPECT_EQ(longTune.By, "service") << "the answer comes from the dispatcher, before the first note";
    EXPECT_LT(longTune.TookMs, 1000.0) << "the answer comes before the tune's end";
    // An alarm raised meanwhile is taken care of at once, without waiting
    // out the hook's 200 ms for an answer that cannot come while the tune
    // plays; it sounds only after the tune.
    HookAnswer during = RaiseFromClient(0);
    EXPECT_EQ(during.Answer, 1u);
    EXPECT_EQ(during.By, "busy");
    EXPECT_LT(during.TookMs, 150.0);
    tones = AudibleTones(4, 8000);
    ASSERT_EQ(tones.size(), 4u);
    EXPECT_EQ(tones[2].FrequencyHz, 440u);
    EXPECT_EQ(tones[2].DurationMs, 1541u);
    EXPECT_EQ(tones[3].FrequencyHz, 1000u) << "the warning's fallback tone";
    EXPECT_GE(tones[3].StartNs, tones[2].StartNs + int64_t(1541) * 1000000);
}

// The start-up alarm passes through the hook like any other: with a tune
// configured for 7, the start call answers 1 and the tune sounds.
TEST_F(ServiceTest, StartupAlarmPlaysItsTune)
{
    WriteFile(Session.DriveC("START.$$A"), TuneSectionText("Start", 290, {"06 00", "06 02"}));
    WriteProfile("[VORN2_AlarmSounds]\n7=C:\\START.$$A\n");
    Child client;
    Spawn(client, {BinPath("helper_tolv_client"), "start"}, {"VELDRANE_PROCESS=YES"});
    ASSERT_TRUE(client.WaitForOutput("ready", 20000)) << client.Captured;
    EXPECT_NE(client.Captured.find("start 1 threads 3"), std::string::npos) << client.Captured;
    std::vector<Tone> tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].FrequencyHz, 784u);
    EXPECT_EQ(tones[1].FrequencyHz, 660u);
    Signal(client, SIGTERM);
    EXPECT_EQ(client.Wait(10000), 0);
}

// Codes 3 to 6 play from their preloaded slots: an edit of the entry or of
// the tune file is heard only after the entry's reload request.
TEST_F(ServiceTest, PreloadedCodesChangeOnlyWithTheirReloadRequest)
{
    WriteFile(Session.DriveC("A.$$A"), TuneSectionText("A", 290, {"04 06"}));
    WriteFile(Session.DriveC("B.$$A"), TuneSectionText("B", 290, {"04 00"}));
    WriteProfile("[VORN2_AlarmSounds]\n4=C:\\A.$$A\n");
    StartShell();
    ASSERT_EQ(Alarm({"4"}).at(0).Answer, 1u);
    std::vector<Tone> first = AudibleTones(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].FrequencyHz, 440u);

    // A new entry is not read at alarm time...
    WriteProfile("[VORN2_AlarmSounds]\n4=C:\\B.$$A\n");
    Alarm({"4"});
    std::vector<Tone> tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[1].FrequencyHz, 440u);
    // ...until 1004 reloads slot 4; 1003 and 1007 change nothing for it.
    std::vector<AlarmAnswer> a = Alarm({"1003", "1007", "4", "1004", "4"});
    ASSERT_EQ(a.size(), 5u);
    for (const AlarmAnswer &x : a)
        EXPECT_EQ(x.Answer, 1u) << "code " << x.Code;
    tones = AudibleTones(4);
    ASSERT_EQ(tones.size(), 4u);
    EXPECT_EQ(tones[2].FrequencyHz, 440u);
    EXPECT_EQ(tones[3].FrequencyHz, 784u);

    // A removed entry empties the slot: code 4 is no longer taken care of.
    WriteProfile("[VORN2_AlarmSounds]\n");
    a = Alarm({"1004", "4"});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].Answer, 0u);
}

// EnableSounds is re-read by the clear-error request: tunes stop, the
// fallback tones of 0, 1 and 2 go on, and the preloaded slots are flushed.
TEST_F(ServiceTest, DisablingSoundsLeavesOnlyTheFallbackTones)
{
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("T", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n0=C:\\T.$$A\n5=C:\\T.$$A\n");
    StartShell();
    Alarm({"0", "5"});
    std::vector<Tone> tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].FrequencyHz, 440u);
    EXPECT_EQ(tones[1].FrequencyHz, 440u);

    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds= TRUE\n[VORN2_AlarmSounds]\n0=C:\\T.$$A\n5=C:\\T.$$A\n");
    std::vector<AlarmAnswer> a = Alarm({"998", "0", "5"});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].Answer, 1u);
    EXPECT_EQ(a[2].Answer, 0u) << "with sounds off a code other than 0-2 is not taken care of";
    tones = AudibleTones(3);
    usleep(200000);
    tones = AudibleTones();
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[2].FrequencyHz, 1000u) << "the window system's warning tone instead of the tune";
}

// Theme folders of the test's own, set for one test and unset after it.
struct ThemeBases {
    ThemeBases(const std::string &home, const std::string &dirs)
    {
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    }
    ~ThemeBases()
    {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DATA_DIRS");
    }
};

// A first run lays out the default prefix, and the service plays its tunes
// (no freedesktop sound theme along the bases).
TEST(DefaultPrefix, FirstShellCreatesAndPlaysTheDefaultSounds)
{
    TestSession session;
    ThemeBases bases(session.Root + "/no-data", session.Root + "/no-system-data");
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "init"}, &output), 0) << output;
    std::string profile = ReadFile(session.DriveC("VORN.INI"));
    EXPECT_NE(profile.find("[VORN2_AlarmSoundsData]"), std::string::npos);
    EXPECT_NE(profile.find("7=C:\\SOUNDS\\STARTUP.$$A"), std::string::npos);
    EXPECT_NE(ReadFile(session.Prefix + "/system.ini").find("[System]"), std::string::npos);
    // The default tunes all check clean.
    for (const char *tune : {"STARTUP.$$A", "WARNING.$$A", "NOTE.$$A", "ERROR.$$A", "EVENTS.$$A+Done"}) {
        SCOPED_TRACE(tune);
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "tune", "check", session.DriveC(std::string("SOUNDS/") + tune)},
                                   &output),
                  0)
            << output;
    }
    // A second init keeps the user's edits.
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSounds]\n0=mine\n");
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "init"}, &output), 0);
    EXPECT_EQ(ReadFile(session.DriveC("VORN.INI")), "[VORN2_AlarmSounds]\n0=mine\n");

    unlink(session.DriveC("VORN.INI").c_str());
    std::string waves = session.Root + "/waves.wav";
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"}, {"TOLV_SPEAKER=log:" + session.SpeakerLog, "TOLV_AUDIO=wav:" + waves});
    ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
    // Ready comes with the start-up alarm's answer, its tune just after.
    int64_t toneEnd = MonotonicNs() + int64_t(5000) * 1000000;
    while (ReadTones(session.SpeakerLog).empty() && MonotonicNs() < toneEnd)
        usleep(10000);
    EXPECT_GE(ReadTones(session.SpeakerLog).size(), 1u) << "the start-up tune";
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "0", "1", "2", "999", "3", "4", "5", "6"}, &output), 0)
        << output;
    // Code 8 is the project's own wave: it reaches the audio output.
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "8"}, &output), 0) << output;
    int64_t end = MonotonicNs() + int64_t(15000) * 1000000;
    while (ReadFile(waves).size() < 20000 && MonotonicNs() < end)
        usleep(50000);
    EXPECT_GE(ReadFile(waves).size(), 20000u) << "the chime was played into the WAV output";
    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0);
}

// The profile tools edit the entry and settings and tell the service.
TEST_F(ServiceTest, ToolEditsAreTakenUpByTheService)
{
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("T", 290, {"04 06"}));
    StartShell();
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "entry", "set", "3", "C:\\T.$$A#Mine#40"}, &output), 0) << output;
    EXPECT_NE(output.find("took up"), std::string::npos) << output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "entry", "show", "3"}, &output), 0);
    EXPECT_NE(output.find("C:\\T.$$A"), std::string::npos) << output;
    EXPECT_NE(output.find("Mine, volume 40, tune"), std::string::npos) << output;
    EXPECT_EQ(Alarm({"3"}).at(0).Answer, 1u);
    EXPECT_EQ(AudibleTones(1).size(), 1u);

    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "entry", "remove", "3"}, &output), 0) << output;
    EXPECT_EQ(Alarm({"3"}).at(0).Answer, 0u);

    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "entry", "set", "999", "x.wav"}, &output), 2);
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "setting", "set", "Loudness", "3"}, &output), 2);
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "setting", "set", "Volume", "35"}, &output), 0) << output;
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("Volume=35"), std::string::npos);

    WriteFile(Session.DriveC("VORN.INI"), ReadFile(Session.DriveC("VORN.INI")) +
                                              "[VORN2_AlarmSoundsError]\nError=5005\n");
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "error", "show"}, &output), 0);
    EXPECT_NE(output.find("5005"), std::string::npos) << output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "error", "clear"}, &output), 0);
    EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")).find("Error="), std::string::npos);

    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "system", "set", "WarningFrequency", "1234"}, &output), 0) << output;
    Alarm({"0"});
    std::vector<Tone> tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[1].FrequencyHz, 1234u);
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "system", "set", "WarningFrequency", "loud"}, &output), 2);
}

// An entry edited while the service runs sounds at the next alarm, for the
// preloaded codes at both ends (3 and 6, reloaded by the tool's request)
// and the codes beside them (2 and 7, read at each alarm).
TEST_F(ServiceTest, EditedEntriesSoundAtTheNextAlarmAtThePreloadedCodesEdges)
{
    WriteFile(Session.DriveC("A.$$A"), TuneSectionText("A", 290, {"04 00"}));   // 784 Hz
    WriteFile(Session.DriveC("B.$$A"), TuneSectionText("B", 290, {"04 06"}));   // 440 Hz
    StartShell();
    // Until a reload-volume request is answered by the service itself, not
    // by the time limit: the tune before has ended, and the edit's own
    // request cannot be replaced by the alarm that follows it.
    auto waitIdle = [&] {
        for (int i = 0; i < 50; i++) {
            std::vector<AlarmAnswer> probe = Alarm({"999"});
            if (!probe.empty() && probe[0].Source.rfind("from the service", 0) == 0)
                return true;
        }
        return false;
    };
    for (const char *code : {"2", "3", "6", "7"}) {
        SCOPED_TRACE(code);
        for (const auto &tune : {std::pair<const char *, uint32_t>{"C:\\A.$$A", 784}, {"C:\\B.$$A", 440}}) {
            SCOPED_TRACE(tune.first);
            std::string output;
            ASSERT_EQ(testsupport::Run({BinPath("tolv"), "entry", "set", code, tune.first}, &output), 0) << output;
            EXPECT_EQ(output.find("no service answered"), std::string::npos) << output;
            size_t before = AudibleTones().size();
            EXPECT_EQ(Alarm({code}).at(0).Answer, 1u);
            std::vector<Tone> tones = AudibleTones(before + 1);
            ASSERT_EQ(tones.size(), before + 1) << ReadFile(Session.SpeakerLog);
            EXPECT_EQ(tones.back().FrequencyHz, tune.second);
            ASSERT_TRUE(waitIdle());
        }
    }
}

// Where the freedesktop theme is installed, the standard codes get its
// sounds, each one the installed theme lacks its tune; the shell sounds
// the theme's start-up sound; a profile that is there stays as it is.
TEST(DefaultPrefix, InitTakesTheInstalledFreedesktopSounds)
{
    TestSession session;
    std::string systemData = session.Root + "/system-data";
    ThemeBases bases(session.Root + "/no-data", systemData);
    // A freedesktop theme without dialog-information and service-login.
    std::string stereo = systemData + "/sounds/freedesktop/stereo/";
    ASSERT_EQ(system(("mkdir -p '" + stereo + "'").c_str()), 0);
    WriteFile(systemData + "/sounds/freedesktop/index.theme", "[Sound Theme]\nName=Default\nDirectories=stereo\n\n"
                                                        "[stereo]\nOutputProfile=stereo\n");
    for (const char *id : {"dialog-warning", "dialog-error", "window-question", "message", "desktop-login", "dialog"}) {
        SF_INFO info = {};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open((stereo + id + ".wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int16_t> samples(4000, 2000);
        sf_writef_short(f, samples.data(), 4000);
        sf_close(f);
    }
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "init"}, &output), 0) << output;
    EXPECT_NE(output.find("the freedesktop sound theme's sounds for the standard codes"), std::string::npos) << output;
    std::string profile = ReadFile(session.DriveC("VORN.INI"));
    // Written down from the list of ids for each code; "dialog" is only a
    // shorter id of dialog-information, not the theme having it.
    for (const char *line : {"Theme=desktop\n", "0=theme:dialog-warning#Warning#70\n", "1=C:\\SOUNDS\\NOTE.$$A#Note#70\n",
                             "2=theme:dialog-error#Error#70\n", "3=theme:window-question#Question#70\n",
                             "4=theme:message#Information#70\n", "5=C:\\SOUNDS\\EVENTS.$$A+Attention#Attention#70\n",
                             "7=theme:desktop-login#Start-up#70\n", "8=C:\\SOUNDS\\CHIME.WAV#Chime#70\n"})
        EXPECT_NE(profile.find(line), std::string::npos) << line << "\n" << profile;

    std::string waves = session.Root + "/waves.wav";
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"}, {"TOLV_SPEAKER=log:" + session.SpeakerLog, "TOLV_AUDIO=wav:" + waves,
                                              "-DISPLAY"});
    ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
    int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
    SF_INFO info = {};
    for (;;) {
        SNDFILE *f = sf_open(waves.c_str(), SFM_READ, &info);
        if (f)
            sf_close(f);
        if ((f && info.frames >= 4000) || MonotonicNs() >= end)
            break;
        usleep(50000);
    }
    EXPECT_EQ(info.frames, 4000) << "the theme's start-up sound, desktop-login";
    EXPECT_TRUE(ReadTones(session.SpeakerLog).empty()) << "no start-up tune";
    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0);

    // Existing profiles are never rewritten, even with the theme there.
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSounds]\n0=mine\n");
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "init"}, &output), 0);
    EXPECT_EQ(ReadFile(session.DriveC("VORN.INI")), "[VORN2_AlarmSounds]\n0=mine\n");
}

// A fresh account may lack every parent of the prefix.
TEST(DefaultPrefix, InitCreatesMissingParents)
{
    TestSession session;
    std::string prefix = session.Root + "/home/.local/share/tolv";
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "init"}, &output, {"TOLV_PREFIX=" + prefix}), 0) << output;
    EXPECT_NE(ReadFile(prefix + "/drive_c/VORN.INI").find("[VORN2_AlarmSounds]"), std::string::npos) << output;
    EXPECT_FALSE(ReadFile(prefix + "/drive_c/SOUNDS/STARTUP.$$A").empty());
}

// The player of a preloaded wave is woken before the answer and looks for
// the load's end. A dispatcher held there far longer than the player looks
// (here 50 ms) leaves a player that took the device before the load: the
// wave still plays once, whole, after the load; and so does the next one,
// not held.
TEST_F(ServiceTest, PlayerWokenAheadOfASlowLoadPlaysTheWaveOnce)
{
    const int64_t frames = 2205;   // 50 ms at 44.1 kHz
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(Session.DriveC("ASK.WAV").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> samples(size_t(frames), 8000);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n3=C:\\ASK.WAV#Ask#100\n");
    std::string pauseDir = Session.Root + "/pause", waves = Session.Root + "/waves.wav";
    mkdir(pauseDir.c_str(), 0700);
    PausePoints points(pauseDir);
    Spawn(Shell, {BinPath("tolv"), "shell"}, {"TOLV_AUDIO=wav:" + waves, points.Environment("player-ahead")});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    for (int holdMs : {50, 0}) {
        SCOPED_TRACE(holdMs);
        int64_t before = FramesWritten(waves);
        Child raiser;
        Spawn(raiser, {BinPath("tolv"), "alarm", "3"});
        Arrival at;
        ASSERT_TRUE(points.Next(&at, 20000)) << "the dispatcher woke the player ahead of the load";
        usleep(useconds_t(holdMs) * 1000);
        ASSERT_TRUE(points.Release(at));
        EXPECT_EQ(raiser.Wait(10000), 0) << raiser.Captured;
        int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
        while (FramesWritten(waves) < before + frames && MonotonicNs() < end)
            usleep(20000);
        usleep(300000);   // a second play would have begun by now
        EXPECT_EQ(FramesWritten(waves), before + frames) << "the wave, whole and once";
    }
}
