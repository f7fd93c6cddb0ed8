// SPDX-License-Identifier: MIT
// Waves through a real `tolv shell` to a real PulseAudio server that the test
// starts itself (private runtime directory and socket, a pipe sink drained
// here): the frames at the sink are the file's at the set volume, the stream
// is an event with its id and description, a second alarm replaces the
// first from its start, a server that dies ends the play and the next alarm
// falls back, a restarted one plays again, and TOLV_AUDIO unset picks the
// server when it answers and ALSA when not. The preloaded codes 3 to 6 play
// from the server's own sample cache: stored under the session's name at the
// service's start, replaced by a reload, stored again after a server
// restart and removed at the service's stop.
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/service_fixture.h"
#include "tests/sox_decode.h"
#include "tests/xvfb.h"

#include <sndfile.h>

#include <cmath>
#include <sstream>

namespace {

const uint32_t RateHz = 48000, Channels = 2;

// A square wave of `amplitude` with a half period of 24 frames (1 kHz).
std::vector<int16_t> SquareWave(uint32_t frames, int16_t amplitude)
{
    std::vector<int16_t> s;
    for (uint32_t f = 0; f < frames; f++)
        for (uint32_t c = 0; c < Channels; c++)
            s.push_back((f / 24) % 2 ? int16_t(-amplitude) : amplitude);
    return s;
}

void WriteWave(const std::string &path, const std::vector<int16_t> &samples)
{
    SF_INFO info = {};
    info.samplerate = int(RateHz);
    info.channels = int(Channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, samples.data(), sf_count_t(samples.size() / Channels));
    sf_close(f);
}

// The first frame of `samples` from `from` on with a sample above `level`;
// the frame count when there is none.
size_t FirstFrameAbove(const std::vector<int16_t> &samples, size_t from, int level)
{
    for (size_t f = from; f < samples.size() / Channels; f++)
        for (uint32_t c = 0; c < Channels; c++)
            if (std::abs(int(samples[f * Channels + c])) > level)
                return f;
    return samples.size() / Channels;
}

// The frames of `heard` from frame `at` on with the all-zero frames left out:
// silence the server inserts when a loaded machine lets its queue run dry.
// The test waves have no zero frame, so what remains is exactly what was
// played of them.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t> &heard, size_t at)
{
    std::vector<int16_t> kept;
    for (size_t f = at; f < heard.size() / Channels; f++) {
        bool silent = true;
        for (uint32_t c = 0; c < Channels; c++)
            silent = silent && heard[f * Channels + c] == 0;
        if (!silent)
            kept.insert(kept.end(), heard.begin() + long(f * Channels), heard.begin() + long((f + 1) * Channels));
    }
    return kept;
}

// Frames of `heard` from `at` (silence left out) that differ by more than a
// step from `wave`.
size_t FramesDiffering(const std::vector<int16_t> &heard, size_t at, const std::vector<int16_t> &wave)
{
    std::vector<int16_t> played = WithoutSilence(heard, at);
    size_t wrong = 0;
    for (size_t i = 0; i < wave.size(); i++)
        if (i >= played.size() || std::abs(int(played[i]) - int(wave[i])) > 1)
            wrong++;
    return wrong;
}

struct PulseOutputTest : ServiceTest {
    PulseServer Server;

    // A sanitizer's report in the shell is a fault even when the test's checks pass.
    void TearDown() override
    {
        ServiceTest::TearDown();
        for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"})
            EXPECT_EQ(Shell.Captured.find(report), std::string::npos) << Shell.Captured;
    }
    void SetUp() override
    {
        ServiceTest::SetUp();
        ASSERT_TRUE(Server.Start(Session.Root, RateHz, Channels)) << Server.Error;
    }
    void StartShellOnServer(const std::vector<std::string> &env)
    {
        std::vector<std::string> all = env;
        for (const std::string &e : Server.ClientEnv()) {
            bool overridden = false;
            for (const std::string &x : env)
                overridden = overridden || x.compare(0, e.find('=') + 1, e.substr(0, e.find('=') + 1)) == 0;
            if (!overridden)
                all.push_back(e);
        }
        // A shell started before is gone: forget its output.
        Shell.Captured.clear();
        if (Shell.OutFd >= 0)
            close(Shell.OutFd);
        Shell.OutFd = -1;
        Spawn(Shell, {BinPath("tolv"), "shell"}, all);
        ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    }
    // Waits up to 5 s for a frame above 1000 at the sink from frame `from` on.
    bool WaitForLoud(size_t from)
    {
        int64_t end = MonotonicNs() + int64_t(5000) * 1000000;
        for (;;) {
            std::vector<int16_t> heard = Server.Samples();
            if (FirstFrameAbove(heard, from, 1000) < heard.size() / Channels)
                return true;
            if (MonotonicNs() > end)
                return false;
            usleep(5000);
        }
    }
    std::vector<AlarmAnswer> AlarmNow(const std::string &code)
    {
        std::string output;
        testsupport::Run({BinPath("tolv"), "alarm", code}, &output);
        return ParseAlarmOutput(output);
    }
    // The server's sample cache as `pactl list samples` shows it, one entry
    // per sample, of this session's service only (its runtime directory).
    std::vector<std::string> SessionSamples()
    {
        std::string list;
        Server.Pactl({"list", "samples"}, &list);
        std::vector<std::string> samples;
        size_t at = 0;
        while ((at = list.find("Sample #", at)) != std::string::npos) {
            size_t end = list.find("Sample #", at + 1);
            std::string one = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (one.find("tolv.session = \"" + Session.RuntimeDir + "\"") != std::string::npos)
                samples.push_back(one);
            at = end == std::string::npos ? list.size() : end;
        }
        return samples;
    }
    // Waits up to `timeoutMs` until `done(samples)`; the last list seen.
    template <typename Done> std::vector<std::string> WaitForSamples(Done done, int timeoutMs = 8000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::vector<std::string> samples = SessionSamples();
            if (done(samples) || MonotonicNs() > end)
                return samples;
            usleep(50000);
        }
    }
};

// 1 when `sample` (one entry of `pactl list samples`) is the one of `eventId`:
// its name ends in it.
bool IsSampleOf(const std::string &sample, const std::string &eventId)
{
    size_t at = sample.find("Name: ");
    if (at == std::string::npos)
        return false;
    std::string name = sample.substr(at + 6, sample.find('\n', at) - at - 6);
    return name.size() > eventId.size() + 1 && name.compare(name.size() - eventId.size() - 1, std::string::npos,
                                                            "-" + eventId) == 0;
}

TEST_F(PulseOutputTest, WaveSoundsAsAnEventStreamAtItsVolume)
{
    std::vector<int16_t> wave = SquareWave(RateHz, 12000);   // 1 s
    WriteWave(Session.DriveC("BELL.WAV"), wave);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                 "[VORN2_AlarmSounds]\n8=C:\\BELL.WAV#Door bell#50\n9=C:\\BELL.WAV#Chime#50\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);

    // While it plays the server lists it as an event with its names.
    std::string inputs;
    int64_t end = MonotonicNs() + int64_t(3000) * 1000000;
    while (inputs.find("alarm-8") == std::string::npos && MonotonicNs() < end) {
        Server.Pactl({"list", "sink-inputs"}, &inputs);
        usleep(20000);
    }
    EXPECT_NE(inputs.find("media.role = \"event\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("event.id = \"alarm-8\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("event.description = \"Door bell\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("application.name = \"tolv\""), std::string::npos) << "the raiser, tolv alarm\n" << inputs;
    EXPECT_NE(inputs.find("media.name = \"Door bell\""), std::string::npos) << inputs;

    ASSERT_TRUE(Server.WaitForSounds(1, RateHz / 10, 8000));
    std::vector<SinkSound> sounds = Server.Sounds(RateHz / 10);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(WithoutSilence(Server.Samples(), sounds[0].StartFrame).size(), size_t(RateHz) * Channels)
        << "every frame, once";
    std::vector<int16_t> atVolume;
    for (int16_t s : wave)
        atVolume.push_back(int16_t(s * 50 / 100));
    EXPECT_EQ(FramesDiffering(Server.Samples(), sounds[0].StartFrame, atVolume), 0u) << "the file at volume 50";

    // Another code, on the stream kept from the first play: it carries the new names.
    ASSERT_EQ(AlarmNow("9").at(0).Answer, 1u);
    end = MonotonicNs() + int64_t(3000) * 1000000;
    while (inputs.find("alarm-9") == std::string::npos && MonotonicNs() < end) {
        Server.Pactl({"list", "sink-inputs"}, &inputs);
        usleep(20000);
    }
    EXPECT_NE(inputs.find("event.id = \"alarm-9\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("event.description = \"Chime\""), std::string::npos) << inputs;
    EXPECT_EQ(inputs.find("alarm-8"), std::string::npos) << inputs;
}

// Each stream names the program that raised its alarm (and nothing it
// merely claims): its executable's name and process id, with the
// sound-naming id as event.id for a theme: entry; a tune's speaker stream
// too.
TEST_F(PulseOutputTest, StreamsNameTheRaisingProgram)
{
    std::string data = Session.Root + "/data";
    ASSERT_EQ(system(("mkdir -p '" + data + "/sounds/tolvtest/stereo'").c_str()), 0);
    WriteFile(data + "/sounds/tolvtest/index.theme", "[Sound Theme]\nName=T\nDirectories=stereo\n");
    WriteWave(data + "/sounds/tolvtest/stereo/dialog-question.wav", SquareWave(2 * RateHz, 6000));
    WriteWave(Session.DriveC("LONG.WAV"), SquareWave(2 * RateHz, 6000));
    // A tune of some seconds on the speaker's stream.
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("T", 100, std::vector<std::string>(12, "04 06")));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nTheme=tolvtest\n[VORN2_AlarmSounds]\n"
                 "11=theme:dialog-question-extra\n12=C:\\LONG.WAV\n13=C:\\T.$$A\n");
    StartShellOnServer({"TOLV_AUDIO=pulse", "TOLV_SPEAKER=pulse", "XDG_DATA_HOME=" + data,
                        "XDG_DATA_DIRS=" + Session.Root + "/none"});
    struct Case {
        const char *Code, *EventId;
    } cases[] = {{"11", "dialog-question-extra"}, {"12", "alarm-12"}, {"13", "alarm-13"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Code);
        Child raiser;
        Spawn(raiser, {BinPath("helper_tolv_client"), "raise", c.Code, "wait"});
        ASSERT_TRUE(raiser.WaitForOutput("waiting", 10000)) << raiser.Captured;
        EXPECT_NE(raiser.Captured.find(std::string("alarm ") + c.Code + " 1 "), std::string::npos) << raiser.Captured;
        std::string inputs, wanted = std::string("event.id = \"") + c.EventId + "\"";
        int64_t end = MonotonicNs() + int64_t(3000) * 1000000;
        while (inputs.find(wanted) == std::string::npos && MonotonicNs() < end) {
            Server.Pactl({"list", "sink-inputs"}, &inputs);
            usleep(20000);
        }
        EXPECT_NE(inputs.find(wanted), std::string::npos) << inputs;
        EXPECT_NE(inputs.find("application.name = \"helper_tolv_client\""), std::string::npos) << inputs;
        EXPECT_NE(inputs.find("application.process.binary = \"helper_tolv_client\""), std::string::npos) << inputs;
        EXPECT_NE(inputs.find("application.process.id = \"" + std::to_string(raiser.Pid) + "\""), std::string::npos)
            << inputs;
        Signal(raiser, SIGUSR1);
        EXPECT_EQ(raiser.Wait(5000), 0);
    }
}

// A program that raised an alarm and then forked: the alarm its child
// raises names the child, not the parent whose ids it was born with.
TEST_F(PulseOutputTest, StreamOfAForkedChildNamesTheChild)
{
    WriteWave(Session.DriveC("LONG.WAV"), SquareWave(3 * RateHz, 6000));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n12=C:\\LONG.WAV\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    Child raiser;
    Spawn(raiser, {BinPath("helper_fork_raiser"), "1013", "12", "1014", "4000"});
    ASSERT_TRUE(raiser.WaitForOutput("parent ", 10000)) << raiser.Captured;
    size_t at = raiser.Captured.find("child ");
    ASSERT_NE(at, std::string::npos) << raiser.Captured;
    unsigned code = 0, answer = 0;
    double tookMs = 0;
    long child = 0, parent = raiser.Pid;
    ASSERT_EQ(sscanf(raiser.Captured.c_str() + at, "child %u %u %lf %ld", &code, &answer, &tookMs, &child), 4)
        << raiser.Captured;
    ASSERT_NE(child, parent);
    std::string inputs, wanted = "application.process.id = \"" + std::to_string(child) + "\"";
    int64_t end = MonotonicNs() + int64_t(3000) * 1000000;
    while (inputs.find(wanted) == std::string::npos && MonotonicNs() < end) {
        Server.Pactl({"list", "sink-inputs"}, &inputs);
        usleep(20000);
    }
    EXPECT_NE(inputs.find(wanted), std::string::npos) << "child " << child << ", parent " << parent << "\n" << inputs;
    EXPECT_EQ(raiser.Wait(10000), 0) << raiser.Captured;
}

// An X bell's stream carries the bell's sound-naming id; its raiser is the
// shell's own bridge.
TEST_F(PulseOutputTest, BellStreamsCarryTheBellsNamingId)
{
    if (!XvfbInstalled() || access("/usr/bin/xkbbell", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or xkbbell is not installed (scripts/bootstrap installs xvfb and x11-xkb-utils)";
    XServer x;
    ASSERT_TRUE(StartXServer(x)) << x.Process.Captured;
    WriteWave(Session.DriveC("LONG.WAV"), SquareWave(2 * RateHz, 6000));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n0=C:\\LONG.WAV\n2=C:\\LONG.WAV\n");
    StartShellOnServer({"TOLV_AUDIO=pulse", "DISPLAY=" + x.Display, "-TOLV_X11_BELL"});
    struct Case {
        const char *Bell, *EventId;
    } cases[] = {{"", "bell-window-system"}, {"MajorError", "dialog-error"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.EventId);
        std::vector<std::string> argv = {"/usr/bin/xkbbell", "-display", x.Display};
        if (c.Bell[0])
            argv.push_back(c.Bell);
        std::string output, inputs, wanted = std::string("event.id = \"") + c.EventId + "\"";
        ASSERT_EQ(testsupport::Run(argv, &output), 0) << output;
        int64_t end = MonotonicNs() + int64_t(3000) * 1000000;
        while (inputs.find(wanted) == std::string::npos && MonotonicNs() < end) {
            Server.Pactl({"list", "sink-inputs"}, &inputs);
            usleep(20000);
        }
        EXPECT_NE(inputs.find(wanted), std::string::npos) << inputs;
        EXPECT_NE(inputs.find("application.process.id = \"" + std::to_string(Shell.Pid) + "\""), std::string::npos)
            << inputs;
    }
    Signal(x.Process, SIGTERM);
    x.Process.Wait(10000);
}

TEST_F(PulseOutputTest, SecondAlarmStopsTheFirstAndPlaysFromItsStart)
{
    std::vector<int16_t> first = SquareWave(3 * RateHz, 3000), second = SquareWave(RateHz / 2, 9000);
    second[0] = second[1] = 9001;   // the second wave's first frame, to be found exactly
    WriteWave(Session.DriveC("LONG.WAV"), first);
    WriteWave(Session.DriveC("SHORT.WAV"), second);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                 "[VORN2_AlarmSounds]\n8=C:\\LONG.WAV#Long#100\n9=C:\\SHORT.WAV#Short#100\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);
    ASSERT_TRUE(WaitForLoud(0));
    usleep(300000);
    ASSERT_EQ(AlarmNow("9").at(0).Answer, 1u);
    ASSERT_TRUE(Server.WaitForSounds(1, RateHz / 10, 8000));
    usleep(800000);

    std::vector<int16_t> heard = Server.Samples();
    size_t firstStart = FirstFrameAbove(heard, 0, 1000), secondStart = FirstFrameAbove(heard, firstStart, 6000);
    ASSERT_LT(secondStart, heard.size() / Channels) << "the second wave was heard";
    EXPECT_EQ(heard[secondStart * Channels], 9001) << "from its first frame";
    EXPECT_EQ(FramesDiffering(heard, secondStart, second), 0u) << "whole, alone";
    EXPECT_LT(secondStart - firstStart, size_t(2 * RateHz)) << "the first was cut short";
    // Counted without the silence a loaded server may insert, which moves the
    // second wave's end later than its length.
    EXPECT_EQ(WithoutSilence(heard, secondStart).size(), second.size()) << "nothing of the first after the second";
}

TEST_F(PulseOutputTest, ServerGoneEndsThePlayFailsTheNextOpenAndPlaysOnceItIsBack)
{
    std::vector<int16_t> wave = SquareWave(5 * RateHz, 8000);
    WriteWave(Session.DriveC("LONG.WAV"), wave);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                 "[VORN2_AlarmSounds]\n0=C:\\LONG.WAV#Warning#100\n8=C:\\LONG.WAV#Long#100\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);
    ASSERT_TRUE(WaitForLoud(0));
    Server.Kill();

    // The service keeps serving: the warning's wave cannot open and its tone sounds.
    std::vector<AlarmAnswer> a = AlarmNow("0");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    std::vector<Tone> tones = AudibleTones(1);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].FrequencyHz, 1000u);
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("Error=5019"), std::string::npos)
        << "no sound server answers";
    EXPECT_EQ(waitpid(Shell.Pid, nullptr, WNOHANG), 0) << "the shell lives";

    ASSERT_TRUE(Server.Restart()) << Server.Error;
    size_t before = Server.FramesNow();
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);
    EXPECT_TRUE(WaitForLoud(before)) << "plays on the new server";
    EXPECT_EQ(AudibleTones().size(), 1u) << "and needs no fallback";
}

TEST_F(PulseOutputTest, UnsetOutputIsTheServerWhenItAnswersElseAlsa)
{
    PacedPcm pcm(Session.Root, "paced", true);   // ALSA's default is the paced device
    WriteWave(Session.DriveC("BELL.WAV"), SquareWave(RateHz / 5, 8000));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=C:\\BELL.WAV\n");
    StartShellOnServer({"-TOLV_AUDIO"});
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);
    EXPECT_TRUE(Server.WaitForSounds(1, RateHz / 10, 8000)) << "on the server";
    EXPECT_TRUE(pcm.EventsOf("write").empty());
    Signal(Shell, SIGTERM);
    Shell.Wait(10000);

    StartShellOnServer({"-TOLV_AUDIO", "PULSE_SERVER=unix:" + Session.Root + "/nobody-listens"});
    ASSERT_EQ(AlarmNow("8").at(0).Answer, 1u);
    EXPECT_TRUE(pcm.WaitFor("sound", 1, 8000)) << "on ALSA's default device";
    EXPECT_EQ(Server.Sounds(RateHz / 10).size(), 1u);
}

TEST_F(PulseOutputTest, PreloadedCodePlaysFromTheServersSampleCache)
{
    // A wave of no simple shape, so that any frame out of place shows.
    std::vector<int16_t> wave;
    for (uint32_t f = 0; f < RateHz / 2; f++)
        for (uint32_t c = 0; c < Channels; c++)
            wave.push_back(int16_t(9000 + (f * 37 + c * 11) % 1000 - int(f % 97) * 20));
    WriteWave(Session.DriveC("ASK.WAV"), wave);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                 "[VORN2_AlarmSounds]\n3=C:\\ASK.WAV#Question#50\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    std::vector<std::string> samples =
        WaitForSamples([](const std::vector<std::string> &s) { return s.size() == 1; });
    ASSERT_EQ(samples.size(), 1u) << "stored at the start, under the session's name";
    EXPECT_TRUE(IsSampleOf(samples[0], "alarm-3")) << samples[0];
    EXPECT_EQ(samples[0].find("Name: alarm-3\n"), std::string::npos) << "a name private to the session";
    EXPECT_NE(samples[0].find("s16le 2ch 48000Hz"), std::string::npos) << samples[0];

    std::string clientsBefore;
    Server.Pactl({"list", "short", "clients"}, &clientsBefore);
    ASSERT_EQ(AlarmNow("3").at(0).Answer, 1u);
    // While it plays, the server's own player of cached samples plays it: no
    // stream of the service's carries it, and it has the entry's names.
    std::string inputs;
    int64_t end = MonotonicNs() + int64_t(3000) * 1000000;
    while (inputs.find("alarm-3") == std::string::npos && MonotonicNs() < end) {
        Server.Pactl({"list", "sink-inputs"}, &inputs);
        usleep(10000);
    }
    EXPECT_NE(inputs.find("event.id = \"alarm-3\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("event.description = \"Question\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.role = \"event\""), std::string::npos) << inputs;
    EXPECT_EQ(inputs.find("protocol-native.c"), std::string::npos) << "no stream of a client: " << inputs;

    // Frame for frame the file as sox decodes it, at the entry's volume 50.
    testsupport::SoxSound decoded = testsupport::DecodeWithSox(Session.DriveC("ASK.WAV"), Session.Root);
    ASSERT_TRUE(decoded.Ok) << decoded.Error;
    std::vector<int16_t> atVolume;
    for (int16_t v : decoded.Samples)
        atVolume.push_back(int16_t(std::lround(v * 0.5)));
    ASSERT_TRUE(Server.WaitForSounds(1, RateHz / 10, 8000));
    std::vector<SinkSound> sounds = Server.Sounds(RateHz / 10);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(WithoutSilence(Server.Samples(), sounds[0].StartFrame).size(), wave.size()) << "every frame, once";
    EXPECT_EQ(FramesDiffering(Server.Samples(), sounds[0].StartFrame, atVolume), 0u);
}

TEST_F(PulseOutputTest, CachedSampleIsReplacedByAReloadStoredAgainAfterARestartAndRemovedAtStop)
{
    WriteWave(Session.DriveC("ONE.WAV"), SquareWave(RateHz / 4, 6000));
    {
        // The second file is mono at another rate, so the list tells them apart.
        SF_INFO info = {};
        info.samplerate = 22050;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(Session.DriveC("TWO.WAV").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int16_t> mono(22050 / 4, 7000);
        sf_writef_short(f, mono.data(), sf_count_t(mono.size()));
        sf_close(f);
    }
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n"
                 "[VORN2_AlarmSounds]\n4=C:\\ONE.WAV#Info#100\n5=C:\\ONE.WAV#Attention#100\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    auto both = [](const std::vector<std::string> &s) { return s.size() == 2; };
    std::vector<std::string> samples = WaitForSamples(both);
    ASSERT_EQ(samples.size(), 2u);
    std::string nameOf4;
    for (const std::string &one : samples)
        if (IsSampleOf(one, "alarm-4"))
            nameOf4 = one.substr(one.find("Name: "), one.find('\n', one.find("Name: ")) - one.find("Name: "));
    ASSERT_FALSE(nameOf4.empty());

    // A reload of the changed entry replaces the sample of its name.
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n"
                 "[VORN2_AlarmSounds]\n4=C:\\TWO.WAV#Info#100\n5=C:\\ONE.WAV#Attention#100\n");
    ASSERT_EQ(AlarmNow("reload:4").at(0).Answer, 1u);
    samples = WaitForSamples([&](const std::vector<std::string> &s) {
        for (const std::string &one : s)
            if (IsSampleOf(one, "alarm-4") && one.find("s16le 1ch 22050Hz") != std::string::npos)
                return s.size() == 2;
        return false;
    });
    ASSERT_EQ(samples.size(), 2u);
    for (const std::string &one : samples)
        if (IsSampleOf(one, "alarm-4")) {
            EXPECT_NE(one.find("s16le 1ch 22050Hz"), std::string::npos) << one;
            EXPECT_NE(one.find(nameOf4), std::string::npos) << "under the same name: " << one;
        }

    // A server that restarts has an empty cache; the service stores both again.
    Server.Kill();
    ASSERT_TRUE(Server.Restart()) << Server.Error;
    samples = WaitForSamples(both);
    EXPECT_EQ(samples.size(), 2u) << "stored again on the new server";
    size_t before = Server.FramesNow();
    ASSERT_EQ(AlarmNow("5").at(0).Answer, 1u);
    EXPECT_TRUE(WaitForLoud(before)) << "and played from there";

    // The service's stop removes them.
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
    EXPECT_EQ(SessionSamples().size(), 0u);
}

// A preloaded code sounds without a file-system call in the service: its
// entry, description and sound were all read when its slot was loaded. The
// play still carries the entry's description.
TEST_F(PulseOutputTest, PreloadedAlarmsMakeNoFileSystemCallInTheService)
{
    std::string strace = testsupport::FindProgram("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed";
    WriteWave(Session.DriveC("ASK.WAV"), SquareWave(RateHz / 20, 6000));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n3=C:\\ASK.WAV#Question#80\n");
    StartShellOnServer({"TOLV_AUDIO=pulse"});
    ASSERT_EQ(WaitForSamples([](const std::vector<std::string> &s) { return s.size() == 1; }).size(), 1u);
    ASSERT_EQ(AlarmNow("3").at(0).Answer, 1u);

    std::string trace = Session.Root + "/service.trace";
    Child tracer;
    Spawn(tracer, {strace, "-f", "-qq", "-k", "-e", "trace=%file", "-o", trace, "-p", std::to_string(Shell.Pid)});
    // strace writes nothing until a call comes: wait until it has attached,
    // which shows as the tracer's state in the shell's status.
    int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
    for (;;) {
        std::string status = ReadFile("/proc/" + std::to_string(Shell.Pid) + "/status");
        size_t at = status.find("TracerPid:");
        if (at != std::string::npos && atoi(status.c_str() + at + 10) == tracer.Pid)
            break;
        ASSERT_LT(MonotonicNs(), end) << "strace did not attach";
        usleep(10000);
    }
    std::vector<std::string> args = {BinPath("tolv"), "alarm"};
    for (int i = 0; i < 100; i++)
        args.push_back("3");
    std::string output;
    EXPECT_EQ(testsupport::Run(args, &output), 0) << output;
    EXPECT_EQ(ParseAlarmOutput(output).size(), 100u) << output;
    usleep(200000);   // the last one reaches the server
    Signal(tracer, SIGINT);
    tracer.Wait(10000);
    // The raising program's name and id, which the play names, come from
    // its /proc entry: the kernel's view of a process, not a file. Every
    // other call on a path or a file is a fault.
    std::string all = ReadFile(trace), calls;
    std::istringstream lines(all);
    std::string line, call;
    int namesRead = 0;
    // Each call with the frames strace prints under it (" > "). The
    // raiser's own checks go through descriptors it keeps for the raiser:
    // told by their caller.
    auto take = [&] {
        if (call.empty())
            return;
        bool raiser = call.find("\"/proc/") != std::string::npos ||
                      call.find("DesktopDescribeProcess") != std::string::npos;
        if (raiser && call.find("/cgroup\"") != std::string::npos && call.find("open") != std::string::npos)
            namesRead++;
        if (!raiser)
            calls += call;
        call.clear();
    };
    while (std::getline(lines, line)) {
        if (line.rfind(" > ", 0) != 0)
            take();
        call += line + "\n";
    }
    take();
    EXPECT_TRUE(calls.empty()) << "file-system calls of the service during 100 alarms 3, the first of them:\n"
                               << calls.substr(0, 3000);
    // One raiser, still the same program: its names (its unit and its
    // parent's) are read at its first alarm, not at each.
    EXPECT_LE(namesRead, 2) << all.substr(0, 3000);

    // A play of 50 ms may be over before pactl, on a busy machine, looks:
    // the stream's properties are read from a long one, reloaded into the
    // same slot.
    WriteWave(Session.DriveC("ASK.WAV"), SquareWave(RateHz * 3, 6000));
    ASSERT_EQ(AlarmNow("reload:3").at(0).Answer, 1u);
    // A service still busy reading the long wave answers the alarm after it
    // at its time limit and drops it: raised again until it plays.
    std::string inputs;
    end = MonotonicNs() + int64_t(10000) * 1000000;
    while (inputs.find("alarm-3") == std::string::npos && MonotonicNs() < end) {
        ASSERT_EQ(AlarmNow("3").at(0).Answer, 1u);
        for (int64_t look = MonotonicNs() + int64_t(1000) * 1000000;
             inputs.find("alarm-3") == std::string::npos && MonotonicNs() < look;) {
            Server.Pactl({"list", "sink-inputs"}, &inputs);
            usleep(5000);
        }
    }
    EXPECT_NE(inputs.find("event.description = \"Question\""), std::string::npos) << inputs;
}

} // namespace

namespace {

// A "sound server" that takes every connection and never says a word: a
// listening socket whose connections a thread accepts and holds.
struct MuteServer {
    std::string Path;
    int Fd = -1;
    std::vector<int> Held;
    std::thread Acceptor;

    explicit MuteServer(const std::string &path) : Path(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.data(), path.size());
        Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(Fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(Fd, 64) != 0) {
            close(Fd);
            Fd = -1;
            return;
        }
        Acceptor = std::thread([this] {
            for (;;) {
                int c = accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                Held.push_back(c);
            }
        });
    }
    ~MuteServer()
    {
        if (Fd >= 0)
            shutdown(Fd, SHUT_RDWR);
        if (Acceptor.joinable())
            Acceptor.join();
        if (Fd >= 0)
            close(Fd);
        for (int c : Held)
            close(c);
    }
};

} // namespace

// A server that accepts and never speaks holds a wave's open one short
// bound at most, and once an attempt has gone unanswered, not at all: a tune
// raised right after each wave starts on time and is answered by the
// service, round after round. Before, each wave held the dispatcher for
// the whole 2 s connect wait, and the tune sounded that late.
TEST_F(PulseOutputTest, ServerThatNeverSpeaksCostsLaterAlarmsNothing)
{
    // Generous for a loaded machine, yet far below the 2 s the connect wait
    // used to cost each wave.
    const int64_t LateBoundMs = 1000;
    MuteServer mute(Session.Root + "/mute");
    ASSERT_GE(mute.Fd, 0) << strerror(errno);
    WriteWave(Session.DriveC("BELL.WAV"), SquareWave(RateHz / 2, 8000));
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("T", 290, {"04 00"}));   // one 28 ms note, 784 Hz
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=C:\\BELL.WAV\n9=C:\\T.$$A\n");
    StartShellOnServer({"TOLV_AUDIO=pulse", "PULSE_SERVER=unix:" + mute.Path});
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t before = AudibleTones().size();
        int64_t raisedNs = MonotonicNs();
        std::string output;
        testsupport::Run({BinPath("tolv"), "alarm", "8", "9"}, &output);
        std::vector<AlarmAnswer> a = ParseAlarmOutput(output);
        ASSERT_EQ(a.size(), 2u) << output;
        std::vector<Tone> tones = AudibleTones(before + 1);
        ASSERT_EQ(tones.size(), before + 1) << output;
        EXPECT_EQ(tones[before].FrequencyHz, 784u);
        EXPECT_LT((tones[before].StartNs - raisedNs) / 1000000, LateBoundMs) << output;
        // The first wave may spend the open's bound waiting: its tune may
        // then get the time limit's answer. Later ones spend nothing.
        if (round > 0) {
            EXPECT_EQ(a[1].Source, "from the service") << output;
        }
    }
    EXPECT_EQ(waitpid(Shell.Pid, nullptr, WNOHANG), 0) << "the shell lives";
}
