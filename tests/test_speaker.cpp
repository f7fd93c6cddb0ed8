// SPDX-License-Identifier: MIT
// The speaker: the log: recorder writes each tone and every call lasts its
// duration, also when the back end fails; tones from several threads never
// overlap; the ALSA back end really synthesises the square wave and the
// silences into one stream (on ALSA's file plugin, so no sound card is
// needed) and lets go of the device when idle.
#include "platform/profile/files.h"
#include "platform/speaker/speaker.h"
#include "tests/alsa_paced.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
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
    // Calls that follow one another keep one schedule: a call made late
    // (a loaded machine) is shorter by that much, so what each call must
    // last is until its sound's end on the schedule that began with the
    // first: no earlier than the first call's start plus every duration so far.
    std::vector<int64_t> starts;
    int64_t scheduledMs = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.FrequencyHz);
        int64_t elapsedMs, startNs;
        EXPECT_EQ(TimedBeep(s.FrequencyHz, s.DurationMs, &elapsedMs, &startNs), HostOk);
        scheduledMs += s.DurationMs;
        starts.push_back(startNs);
        EXPECT_GE(MonotonicNs() - starts[0], scheduledMs * 1000000) << "returned before its sound's end";
        EXPECT_LE(elapsedMs, int64_t(s.DurationMs) + 800);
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
    // Serialised tones keep one schedule (or start later ones): tone i
    // begins no earlier than i durations after the first began. Each start
    // is logged when its thread got there, late by a wake-up on a loaded
    // machine, so a late one may leave the next closer to it than a whole
    // duration; from the first, the sum still holds (20 ms for the first
    // tone's own logging late).
    for (size_t i = 1; i < tones.size(); i++)
        EXPECT_GE(tones[i].StartNs - tones[0].StartNs, (int64_t(durationMs) * int64_t(i) - 20) * 1000000)
            << "tone " << i << " began before the ones before it ended";
}

TEST_F(SpeakerTest, FailingBackEndsReportIoAndStillLastTheDuration)
{
    struct Case {
        const char *Name;
        std::string Spec;
        uint32_t Expected;
        uint32_t DurationMs;
    } cases[] = {
        {"null waits only", "null", HostOk, 100},
        {"log into a missing directory", "log:" + Session.Root + "/missing/dir/log", HostErrorIo, 100},
        {"unknown back end", "bogus", HostErrorIo, 100},
        {"log without a file", "log:", HostErrorIo, 100},
        // An open still running at the tone's end is not waited for (the
        // call returns HostOk); opening ALSA (its whole configuration read
        // first) takes a loaded machine well over 100 ms, so a longer tone.
        {"alsa on a PCM that does not exist", "alsa:tolv_no_such_pcm", HostErrorIo, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        setenv("TOLV_SPEAKER", c.Spec.c_str(), 1);
        usleep(20000);   // past the schedule's slack: this call's own schedule, its whole length
        int64_t elapsedMs;
        EXPECT_EQ(TimedBeep(800, c.DurationMs, &elapsedMs), c.Expected);
        EXPECT_GE(elapsedMs, int64_t(c.DurationMs) * 9 / 10);
        EXPECT_LE(elapsedMs, int64_t(c.DurationMs) + 900);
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

// Truth value: this process has `path` open.
bool FileIsOpenHere(const std::string &path)
{
    bool found = false;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char target[1024];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            found = true;
    }
    if (dir)
        closedir(dir);
    return found;
}

// A tune's sounds on ALSA's file plugin: one stream holding exactly the lead,
// each tone at its pitch and each silence as zeros, frame for frame, then
// the device let go after a second without sound.
// A call that comes more than the schedule's slack (12 ms) after the end of
// the sound before starts a schedule of its own and joins the stream behind
// that much more silence: a loaded machine's late wake-up, not a fault. Such
// a run (the lateness is the test's own to see) is tried again, up to three.
TEST_F(SpeakerTest, AlsaPlaysSoundsAsOneStreamAndLetsGoWhenIdle)
{
    struct Sound {
        uint32_t FrequencyHz, DurationMs;
    } sounds[] = {{440, 250}, {SpeakerSilenceHz, 50}, {1000, 200}};
    std::string raw, lateness;
    bool onTime = false;
    for (int attempt = 0; attempt < 3 && !onTime; attempt++) {
        raw = Session.Root + "/tone" + std::to_string(attempt) + ".raw";
        setenv("TOLV_SPEAKER", ("alsa:file:FILE=" + raw + ",FORMAT=raw").c_str(), 1);
        onTime = true;
        int64_t firstNs = 0, scheduledMs = 0;
        for (const Sound &s : sounds) {
            SCOPED_TRACE(s.FrequencyHz);
            int64_t elapsedMs, startNs;
            ASSERT_EQ(TimedBeep(s.FrequencyHz, s.DurationMs, &elapsedMs, &startNs), HostOk);
            if (firstNs == 0)
                firstNs = startNs;
            // How late this call came after the schedule's end before it
            // (8 ms: the slack less a margin for the clock reads).
            int64_t lateMs = (startNs - firstNs) / 1000000 - scheduledMs;
            lateness += " " + std::to_string(lateMs);
            onTime = onTime && lateMs <= 8;
            scheduledMs += s.DurationMs;
            EXPECT_GE(MonotonicNs() - firstNs, scheduledMs * 1000000) << "returned before its sound's end";
            EXPECT_LE(elapsedMs, int64_t(s.DurationMs) + 1000);
        }
        lateness += " ms;";
        int64_t endNs = MonotonicNs();
        EXPECT_TRUE(FileIsOpenHere(raw)) << "held while sounds may follow";
        while (FileIsOpenHere(raw) && MonotonicNs() - endNs < 5000 * 1000000LL)
            usleep(10000);
        int64_t heldMs = (MonotonicNs() - endNs) / 1000000;
        EXPECT_FALSE(FileIsOpenHere(raw));
        EXPECT_GE(heldMs, 900) << "let go only after a second without sound";
    }
    ASSERT_TRUE(onTime) << "a call came later than the schedule's slack in every run:" << lateness;

    // 48 kHz mono 16-bit: 20 ms of lead, then the sounds back to back.
    std::string all = ReadFile(raw);
    const int16_t *samples = reinterpret_cast<const int16_t *>(all.data());
    size_t frames = all.size() / 2;
    struct Part {
        size_t Frames;
        double FrequencyHz;   // 0: silence
    } parts[] = {{960, 0}, {12000, 440}, {2400, 0}, {9600, 1000}};
    size_t at = 0;
    for (const Part &p : parts) {
        SCOPED_TRACE(at);
        ASSERT_LE(at + p.Frames, frames);
        std::string part = all.substr(at * 2, p.Frames * 2);
        if (p.FrequencyHz == 0) {
            EXPECT_EQ(std::count(samples + at, samples + at + p.Frames, 0), ptrdiff_t(p.Frames));
        } else {
            EXPECT_EQ(std::count(samples + at, samples + at + p.Frames, 0), 0);
            EXPECT_NEAR(MeasuredFrequencyHz(part, 48000), p.FrequencyHz, p.FrequencyHz * 0.02);
        }
        at += p.Frames;
    }
    EXPECT_EQ(frames, at) << "drained once at the end, nothing after";
}

} // namespace

// SpeakerInterrupt from another thread ends a long tone at once on every
// back end that can show it: the call returns, the log records the cut,
// the paced ALSA stream is stopped with far fewer frames than the tone.
// Until SpeakerResume later calls return at once, sounding nothing; after
// it they sound and last their time again.
TEST_F(SpeakerTest, InterruptCutsTheToneAndSilencesLaterCalls)
{
    PacedPcm pcm(Session.Root);
    const std::string logSpec = "log:" + Session.SpeakerLog;
    const std::string alsaSpec = "alsa:" + pcm.Name;
    const char *specs[] = {logSpec.c_str(), "null", alsaSpec.c_str()};
    for (const char *spec : specs) {
        SCOPED_TRACE(spec);
        setenv("TOLV_SPEAKER", spec, 1);
        unlink(Session.SpeakerLog.c_str());
        pcm.Clear();
        int64_t cutNs = 0, returnedNs = 0;
        uint32_t rc = 99;
        std::thread caller([&] {
            rc = SpeakerBeep(440, 5000);
            returnedNs = MonotonicNs();
        });
        usleep(300000);
        cutNs = MonotonicNs();
        SpeakerInterrupt();
        caller.join();
        EXPECT_EQ(rc, HostOk);
        EXPECT_GE(returnedNs, cutNs);
        EXPECT_LT(returnedNs - cutNs, 1000 * 1000000LL) << "the call returns at the cut, not 4.7 s later";

        int64_t elapsedMs = 0;
        EXPECT_EQ(TimedBeep(880, 400, &elapsedMs), HostOk);
        EXPECT_LT(elapsedMs, 200) << "a call after the cut returns at once";

        if (spec == logSpec.c_str()) {
            std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
            ASSERT_EQ(tones.size(), 1u) << "the call after the cut sounds nothing";
            EXPECT_EQ(tones[0].FrequencyHz, 440u);
            EXPECT_GE(tones[0].CutNs, cutNs);
            EXPECT_LE(tones[0].CutNs, returnedNs);
        }
        if (spec == alsaSpec.c_str()) {
            // The stream thread closes the stream once it sees the cut.
            ASSERT_TRUE(pcm.WaitFor("stop", 1, 2000)) << ReadFile(pcm.LogPath);
            PacedEvent stop = pcm.EventsOf("stop").at(0);
            EXPECT_GE(stop.TimeNs, cutNs);
            EXPECT_LT(stop.TimeNs - cutNs, 1000 * 1000000LL);
            // 300 ms of the tone and the lead sounded; 5 s were asked for.
            EXPECT_LT(stop.Pos, 48000u * 2);
            EXPECT_EQ(pcm.EventsOf("sound").size(), 1u) << "the 880 Hz call sounded nothing";
        }

        SpeakerResume();
        EXPECT_EQ(TimedBeep(880, 100, &elapsedMs), HostOk);
        EXPECT_GE(elapsedMs, 90) << "sounds last their time again";
        if (spec == logSpec.c_str()) {
            std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
            ASSERT_EQ(tones.size(), 2u);
            EXPECT_EQ(tones[1].FrequencyHz, 880u);
            EXPECT_EQ(tones[1].CutNs, 0);
        }
        if (spec == alsaSpec.c_str()) {
            EXPECT_TRUE(pcm.WaitFor("sound", 2, 2000)) << "the stream opens again\n" << ReadFile(pcm.LogPath);
        }
    }
}
