// SPDX-License-Identifier: MIT
// Waves through a real `tolv shell` to a real ALSA device: the paced test PCM,
// which consumes at real-time pace and logs when each frame sounds. The first
// sample sounds within a period of its write, every frame is heard, a stream
// is kept ready for the next play, and an output that cannot be opened fails
// the device open, is recorded once and lets codes 0 to 2 fall back.
#include "tests/alsa_paced.h"
#include "tests/service_fixture.h"

#include <sndfile.h>

namespace {

// A 441 Hz square wave of +-8000 (no sample is silent) at 44.1 kHz stereo.
const uint32_t WaveRateHz = 44100, WaveChannels = 2, WaveFrames = 8820;   // 200 ms

void WriteSquareWave(const std::string &path, uint32_t frames = WaveFrames)
{
    std::vector<int16_t> samples;
    for (uint32_t f = 0; f < frames; f++)
        for (uint32_t c = 0; c < WaveChannels; c++)
            samples.push_back((f / 50) % 2 ? -8000 : 8000);
    SF_INFO info = {};
    info.samplerate = int(WaveRateHz);
    info.channels = int(WaveChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

struct WaveOutputTest : ServiceTest {
    PacedPcm Pcm{Session.Root};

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
        WriteSquareWave(Session.DriveC("SQUARE.WAV"));
        WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                     "[VORN2_AlarmSounds]\n0=C:\\SQUARE.WAV#Square#100\n3=C:\\SQUARE.WAV#Square#100\n"
                     "8=C:\\SQUARE.WAV#Square#100\n");
    }
};

TEST_F(WaveOutputTest, FirstSampleSoundsWithinAPeriodOfItsWriteAndEveryFrameIsHeard)
{
    setenv("TOLV_AUDIO", "alsa:paced", 1);
    StartShell();
    // 8 is opened from disk, 3 is preloaded; the third play finds its stream kept.
    for (const char *code : {"8", "3", "3"}) {
        SCOPED_TRACE(code);
        size_t stopsBefore = Pcm.EventsOf("stop").size();
        std::vector<AlarmAnswer> a = Alarm({code});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].Answer, 1u);
        ASSERT_TRUE(Pcm.WaitFor("stop", stopsBefore + 1, 10000)) << "the play drained to its end";
        std::vector<PacedEvent> events = Pcm.Events();
        // This play's events: from its first write after the previous stop.
        size_t first = 0, stops = 0;
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].Kind == "stop" && ++stops == stopsBefore)
                first = i + 1;
        const PacedEvent *write = nullptr, *start = nullptr, *sound = nullptr, *stop = nullptr;
        uint32_t xruns = 0;
        for (size_t i = first; i < events.size(); i++) {
            const PacedEvent &e = events[i];
            if (e.Kind == "write" && !write)
                write = &e;
            if (e.Kind == "start" && !start)
                start = &e;
            if (e.Kind == "sound" && !sound)
                sound = &e;
            if (e.Kind == "stop" && !stop)
                stop = &e;
            xruns += e.Kind == "xrun";
        }
        ASSERT_TRUE(write && start && sound && stop);
        std::vector<PacedEvent> opens = Pcm.EventsOf("open");
        ASSERT_FALSE(opens.empty());
        const PacedEvent &open = opens.back();
        EXPECT_EQ(open.RateHz, WaveRateHz);
        EXPECT_EQ(open.Channels, WaveChannels);
        int64_t periodNs = int64_t(open.PeriodFrames) * 1000000000 / WaveRateHz;
        EXPECT_EQ(sound->Pos, 0u) << "the wave's first frame is its first sound";
        EXPECT_LE(sound->TimeNs - write->TimeNs, periodNs) << "started by its first period";
        EXPECT_EQ(stop->Pos, uint64_t(WaveFrames)) << "every frame, once";
        EXPECT_EQ(xruns, 0u);
    }
    // Plays of one format back to back share one stream: a single set-up.
    EXPECT_EQ(Pcm.EventsOf("open").size(), 1u);
}

// A play held up longer than its queue (the whole shell stopped for 150 ms)
// under-runs the device: it is prepared again and goes on with the next
// frames of the wave, none lost, none played twice, and the play still ends.
TEST_F(WaveOutputTest, UnderRunRestartsWithTheFramesDueAndLosesNone)
{
    const uint32_t frames = WaveRateHz;   // 1 s
    ASSERT_NO_FATAL_FAILURE(WriteSquareWave(Session.DriveC("LONG.WAV"), frames));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=C:\\LONG.WAV\n");
    setenv("TOLV_AUDIO", "alsa:paced", 1);
    StartShell();
    ASSERT_EQ(Alarm({"8"}).at(0).Answer, 1u);
    ASSERT_TRUE(Pcm.WaitFor("sound", 1, 5000));
    usleep(100000);
    Signal(Shell, SIGSTOP);
    usleep(150000);
    Signal(Shell, SIGCONT);
    ASSERT_TRUE(Pcm.WaitFor("stop", 1, 10000)) << "the play ended";
    std::vector<PacedEvent> xruns = Pcm.EventsOf("xrun"), starts = Pcm.EventsOf("start"),
                            stops = Pcm.EventsOf("stop");
    ASSERT_GE(xruns.size(), 1u) << "the stop outlasted the queue";
    EXPECT_EQ(starts.size(), xruns.size() + 1) << "started again after each";
    uint64_t played = stops.back().Pos;
    for (const PacedEvent &x : xruns)
        played += x.Pos;
    EXPECT_EQ(played, uint64_t(frames)) << "every frame once across the restarts";
}

TEST_F(WaveOutputTest, OutputThatCannotOpenFailsTheOpenIsRecordedOnceAndCodeZeroFallsBack)
{
    setenv("TOLV_AUDIO", "alsa:no_such_pcm_anywhere", 1);
    StartShell();
    std::vector<AlarmAnswer> a = Alarm({"0"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    std::vector<Tone> tones = AudibleTones(1);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].FrequencyHz, 1000u) << "the warning's fallback tone";
    EXPECT_EQ(tones[0].DurationMs, 40u);
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("[VORN2_AlarmSoundsError]\nError=5012\n"), std::string::npos)
        << ReadFile(Session.DriveC("VORN.INI"));

    // Cleared, the error is not written again: only the first failure counts.
    a = Alarm({"998", "8", "0"});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].Answer, 1u) << "answered before the device was tried";
    tones = AudibleTones(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[1].FrequencyHz, 1000u);
    EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")).find("Error="), std::string::npos);
    EXPECT_TRUE(Pcm.Events().empty()) << "the paced device was never touched";
}

} // namespace
