// SPDX-License-Identifier: MIT
// Waves through a real `tolv shell` to a real PulseAudio server that the test
// starts itself (private runtime directory and socket, a pipe sink drained
// here): the frames at the sink are the file's at the set volume, the stream
// is an event with its id and description, a second alarm replaces the
// first from its start, a server that dies ends the play and the next alarm
// falls back, a restarted one plays again, and TOLV_AUDIO unset picks the
// server when it answers and ALSA when not.
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/service_fixture.h"

#include <sndfile.h>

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
};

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
    EXPECT_NE(inputs.find("application.name = \"TOLV\""), std::string::npos) << inputs;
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

} // namespace
