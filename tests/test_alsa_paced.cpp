// SPDX-License-Identifier: MIT
// The paced test PCM itself: other tests time sounds by its log, so it must
// consume at real-time pace, time frames exactly and report running dry.
#include "tests/alsa_paced.h"
#include "tests/support.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace testsupport;

namespace {

const uint32_t RateHz = 48000, Channels = 2;

struct PacedDeviceTest : ::testing::Test {
    TestSession Session;
    PacedPcm Pcm{Session.Root};
    snd_pcm_t *Handle = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(snd_pcm_open(&Handle, "paced", SND_PCM_STREAM_PLAYBACK, 0), 0);
        // 10 ms periods, 40 ms buffer, started by the first period written.
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(Handle, hw);
        snd_pcm_hw_params_set_access(Handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(Handle, hw, SND_PCM_FORMAT_S16_LE);
        snd_pcm_hw_params_set_channels(Handle, hw, Channels);
        snd_pcm_hw_params_set_rate(Handle, hw, RateHz, 0);
        snd_pcm_uframes_t period = RateHz / 100, buffer = 4 * period;
        snd_pcm_hw_params_set_period_size_near(Handle, hw, &period, nullptr);
        snd_pcm_hw_params_set_buffer_size_near(Handle, hw, &buffer);
        ASSERT_EQ(snd_pcm_hw_params(Handle, hw), 0);
        snd_pcm_sw_params_t *sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(Handle, sw);
        snd_pcm_sw_params_set_start_threshold(Handle, sw, period);
        ASSERT_EQ(snd_pcm_sw_params(Handle, sw), 0);
    }
    void TearDown() override
    {
        if (Handle)
            snd_pcm_close(Handle);
    }
    void Write(const std::vector<int16_t> &samples)
    {
        size_t frames = samples.size() / Channels, done = 0;
        while (done < frames) {
            snd_pcm_sframes_t n = snd_pcm_writei(Handle, samples.data() + done * Channels, frames - done);
            ASSERT_GT(n, 0) << snd_strerror(int(n));
            done += size_t(n);
        }
    }
};

std::vector<int16_t> Sine(uint32_t frames, double hz)
{
    std::vector<int16_t> s;
    for (uint32_t f = 0; f < frames; f++)
        for (uint32_t c = 0; c < Channels; c++)
            s.push_back(int16_t(lrint(8000 * sin(2 * M_PI * hz * f / RateHz))));
    return s;
}

TEST_F(PacedDeviceTest, TimesSoundAndSilenceFromTheStreamStartAtRealPace)
{
    // 50 ms silence, 100 ms of a 1 kHz sine (a zero sample every 24 frames is no
    // silence), 50 ms silence.
    std::vector<int16_t> all(2400 * Channels, 0), tone = Sine(4800, 1000), tail(2400 * Channels, 0);
    tone[0] = tone[1] = 1;   // the sine starts at 0; make the edge exact
    all.insert(all.end(), tone.begin(), tone.end());
    all.insert(all.end(), tail.begin(), tail.end());
    int64_t before = MonotonicNs();
    Write(all);
    ASSERT_EQ(snd_pcm_drain(Handle), 0);
    int64_t after = MonotonicNs();
    // A device that consumes at real-time pace cannot drain 200 ms faster than that.
    EXPECT_GE(after - before, 195000000);

    std::vector<PacedEvent> starts = Pcm.EventsOf("start"), sounds = Pcm.EventsOf("sound"),
                            quiets = Pcm.EventsOf("quiet"), stops = Pcm.EventsOf("stop");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(sounds.size(), 1u);
    ASSERT_EQ(quiets.size(), 1u);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(sounds[0].Pos, 2400u);
    EXPECT_EQ(quiets[0].Pos, 7200u);
    EXPECT_EQ(sounds[0].TimeNs, starts[0].TimeNs + 50000000);
    EXPECT_EQ(quiets[0].TimeNs, starts[0].TimeNs + 150000000);
    EXPECT_EQ(stops[0].Pos, 9600u);
    EXPECT_GE(stops[0].TimeNs, starts[0].TimeNs + 200000000);
    std::vector<PacedEvent> opens = Pcm.EventsOf("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].RateHz, RateHz);
    EXPECT_EQ(opens[0].PeriodFrames, RateHz / 100);
    // The first write came before the start, which the first period triggered.
    std::vector<PacedEvent> writes = Pcm.EventsOf("write");
    ASSERT_FALSE(writes.empty());
    EXPECT_LE(writes[0].TimeNs, starts[0].TimeNs);
}

TEST_F(PacedDeviceTest, RunningDryIsAnXrunAtTheLastFrameWritten)
{
    std::vector<int16_t> period = Sine(480, 1000);
    Write(period);            // starts the stream
    usleep(100000);           // far longer than the 10 ms it holds
    snd_pcm_sframes_t n = snd_pcm_writei(Handle, period.data(), 480);
    EXPECT_EQ(n, -EPIPE);
    std::vector<PacedEvent> xruns = Pcm.EventsOf("xrun"), starts = Pcm.EventsOf("start");
    ASSERT_EQ(xruns.size(), 1u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(xruns[0].Pos, 480u);
    EXPECT_EQ(xruns[0].TimeNs, starts[0].TimeNs + 10000000);
    // Recovery prepares afresh: positions count from 0 again.
    ASSERT_EQ(snd_pcm_recover(Handle, int(n), 1), 0);
    Write(period);
    ASSERT_EQ(snd_pcm_drain(Handle), 0);
    EXPECT_EQ(Pcm.EventsOf("start").size(), 2u);
    EXPECT_EQ(Pcm.EventsOf("sound").back().Pos, 1u);
}

} // namespace
