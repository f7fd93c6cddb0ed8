// The speaker: the log: recorder writes each tone and every call lasts its
// duration, also when the back end fails; tones from several threads never
// overlap; the ALSA back end really synthesises the square wave (on ALSA's
// file plugin, so no sound card is needed).
#include "platform/files.h"
#include "platform/speaker.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

using namespace testsupport;

namespace {

struct SpeakerTest : ::testing::Test {
    TestSession Session;
};

// Runs one beep and returns its result; `*elapsedMs` how long it took.
uint32_t TimedBeep(uint32_t frequencyHz, uint32_t durationMs, int64_t *elapsedMs, int64_t *startNs = nullptr)
{
    int64_t start = MonotonicNs();
    uint32_t rc = SpeakerBeep(frequencyHz, durationMs);
    *elapsedMs = (MonotonicNs() - start) / 1000000;
    if (startNs)
        *startNs = start;
    return rc;
}

TEST_F(SpeakerTest, LogRecordsEachToneAndEachCallLastsItsDuration)
{
    struct Step {
        uint32_t FrequencyHz, DurationMs;
    } steps[] = {{1000, 120}, {SpeakerSilenceHz, 60}, {440, 0}, {2500, 200}};
    std::vector<int64_t> starts;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.FrequencyHz);
        int64_t elapsedMs, startNs;
        EXPECT_EQ(TimedBeep(s.FrequencyHz, s.DurationMs, &elapsedMs, &startNs), HostOk);
        EXPECT_GE(elapsedMs, int64_t(s.DurationMs) * 9 / 10);
        EXPECT_LE(elapsedMs, int64_t(s.DurationMs) + 800);
        starts.push_back(startNs);
    }
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    ASSERT_EQ(tones.size(), std::size(steps));
    for (size_t i = 0; i < tones.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tones[i].FrequencyHz, steps[i].FrequencyHz);
        EXPECT_EQ(tones[i].DurationMs, steps[i].DurationMs);
        // T is the tone's start on CLOCK_MONOTONIC: inside the call.
        EXPECT_GE(tones[i].StartNs, starts[i]);
        EXPECT_LT(tones[i].StartNs, starts[i] + 100 * 1000000LL);
    }
}

TEST_F(SpeakerTest, ThreadsAreSerialised)
{
    const uint32_t durationMs = 80;
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 3; i++)
        threads.emplace_back([i] { SpeakerBeep(500 + 100 * i, durationMs); });
    for (std::thread &t : threads)
        t.join();
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    ASSERT_EQ(tones.size(), 3u);
    std::sort(tones.begin(), tones.end(), [](const Tone &a, const Tone &b) { return a.StartNs < b.StartNs; });
    for (size_t i = 1; i < tones.size(); i++)
        EXPECT_GE(tones[i].StartNs - tones[i - 1].StartNs, int64_t(durationMs) * 9 / 10 * 1000000)
            << "tone " << i << " began before the one before it ended";
}

TEST_F(SpeakerTest, FailingBackEndsReportIoAndStillLastTheDuration)
{
    struct Case {
        const char *Name;
        std::string Spec;
        uint32_t Expected;
    } cases[] = {
        {"null waits only", "null", HostOk},
        {"log into a missing directory", "log:" + Session.Root + "/missing/dir/log", HostErrorIo},
        {"unknown back end", "bogus", HostErrorIo},
        {"log without a file", "log:", HostErrorIo},
        {"alsa on a PCM that does not exist", "alsa:tolv_no_such_pcm", HostErrorIo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        setenv("TOLV_SPEAKER", c.Spec.c_str(), 1);
        int64_t elapsedMs;
        EXPECT_EQ(TimedBeep(800, 100, &elapsedMs), c.Expected);
        EXPECT_GE(elapsedMs, 90);
        EXPECT_LE(elapsedMs, 1000);
    }
}

TEST_F(SpeakerTest, LogWriteFailureIsIo)
{
    // Open the log first, then make the next write fail.
    ASSERT_EQ(SpeakerBeep(700, 1), HostOk);
    FaultArm(1, ENOSPC, 0);
    int64_t elapsedMs;
    EXPECT_EQ(TimedBeep(700, 100, &elapsedMs), HostErrorIo);
    FaultDisarm();
    EXPECT_GE(elapsedMs, 90);
    EXPECT_EQ(SpeakerBeep(701, 1), HostOk);
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[1].FrequencyHz, 701u);
}

// Counts sign changes of 16-bit mono samples: two per period of a square wave.
double MeasuredFrequencyHz(const std::string &raw, uint32_t rateHz)
{
    size_t count = raw.size() / 2;
    const int16_t *samples = reinterpret_cast<const int16_t *>(raw.data());
    size_t changes = 0;
    for (size_t i = 1; i < count; i++)
        if ((samples[i] >= 0) != (samples[i - 1] >= 0))
            changes++;
    return count ? double(changes) / 2.0 * rateHz / double(count) : 0.0;
}

TEST_F(SpeakerTest, AlsaSynthesisesTheSquareWave)
{
    std::string raw = Session.Root + "/tone.raw";
    setenv("TOLV_SPEAKER", ("alsa:file:FILE=" + raw + ",FORMAT=raw").c_str(), 1);
    struct Case {
        uint32_t FrequencyHz, DurationMs;
    } cases[] = {{440, 250}, {1000, 200}};
    size_t before = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.FrequencyHz);
        int64_t elapsedMs;
        ASSERT_EQ(TimedBeep(c.FrequencyHz, c.DurationMs, &elapsedMs), HostOk);
        EXPECT_GE(elapsedMs, int64_t(c.DurationMs) * 9 / 10);
        EXPECT_LE(elapsedMs, int64_t(c.DurationMs) + 1000);
        std::string all = ReadFile(raw);
        ASSERT_GT(all.size(), before);
        std::string tone = all.substr(before);
        before = all.size();
        // 48 kHz mono 16-bit, the whole duration, at the right pitch.
        EXPECT_NEAR(double(tone.size()) / 2 / 48000 * 1000, double(c.DurationMs), 15.0);
        EXPECT_NEAR(MeasuredFrequencyHz(tone, 48000), double(c.FrequencyHz), c.FrequencyHz * 0.02);
    }
    // Silence writes no samples and still lasts its time.
    int64_t elapsedMs;
    EXPECT_EQ(TimedBeep(SpeakerSilenceHz, 100, &elapsedMs), HostOk);
    EXPECT_GE(elapsedMs, 90);
    EXPECT_EQ(ReadFile(raw).size(), before);
}

} // namespace
