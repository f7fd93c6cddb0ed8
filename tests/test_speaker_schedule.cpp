// SPDX-License-Identifier: MIT
// A tune keeps its schedule on every speaker back end: a 20-note tune played
// as the tune player plays it (each note, then its gap) has its notes follow
// one another on the exact frame, measured by the paced ALSA device's and the
// PulseAudio pipe sink's sample positions; on the log: speaker, whose times
// show each wake-up's lateness, the schedule catches up on it. (How close to
// the millisecond the notes land is the drift bench's figure.)
// The pulse back end's stream is also checked: one event stream per tune,
// with its properties, gone after a second of quiet; a server that goes
// away or stops answering fails the tones without making them longer, and
// one that comes back is used again.
#include "platform/speaker/speaker.h"
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/support.h"
#include "tests/tune_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

using namespace testsupport;

namespace {

// Plays the tune as the tune player does: a note, then its gap, each call
// returning when its sound has ended.
void PlayTune(const std::vector<TuneSound> &tune)
{
    for (const TuneSound &s : tune) {
        SpeakerBeep(s.FrequencyHz, s.DurationMs);
        SpeakerBeep(SpeakerSilenceHz, s.GapMs);
    }
}

// Plays the tune up to three times, measuring its note starts (in ms) with
// `measure` after each run, and passes as soon as one run passes `keeps`.
// A run spoilt by a loaded machine is tried again; a schedule whose errors
// add up fails every run.
void ExpectTuneKeepsTime(bool (*keeps)(const std::vector<double> &), const std::function<void()> &before,
                         const std::function<std::vector<double>()> &measure)
{
    std::vector<TuneSound> tune = TwentyNoteTune();
    std::string runs;
    for (int attempt = 0; attempt < 3; attempt++) {
        usleep(50000);   // each run a schedule of its own, not the last one's
        before();
        PlayTune(tune);
        std::vector<double> starts = measure();
        std::vector<double> errors = StartErrorsMs(tune, starts);
        runs += "\nrun " + std::to_string(attempt) + ": " + std::to_string(starts.size()) +
                " notes, errors (ms):" + DescribeErrors(errors);
        if (keeps(errors))
            return;
    }
    ADD_FAILURE() << "no run kept its notes on time" << runs;
}

TEST(SpeakerScheduleTest, LogNotesStartOnTheirSchedule)
{
    TestSession session;
    ExpectTuneKeepsTime(KeepsTimeUnderLoad, [&] { WriteFile(session.SpeakerLog, ""); },
                        [&] {
                            std::vector<double> starts;
                            for (const Tone &t : ReadTones(session.SpeakerLog))
                                if (t.FrequencyHz != SpeakerSilenceHz)
                                    starts.push_back(double(t.StartNs) / 1e6);
                            return starts;
                        });
}

TEST(SpeakerScheduleTest, AlsaNotesSoundOnTheirSchedule)
{
    TestSession session;
    PacedPcm pcm(session.Root);
    setenv("TOLV_SPEAKER", "alsa:paced", 1);
    ExpectTuneKeepsTime(KeepsTime, [&] { pcm.Clear(); },
                        [&] {
                            // The stream may still play its last note.
                            pcm.WaitFor("sound", 20, 3000);
                            std::vector<double> starts;
                            for (const PacedEvent &e : pcm.EventsOf("sound"))
                                starts.push_back(double(e.Pos) * 1000.0 / 48000);
                            return starts;
                        });
    // The paced device never ran dry.
    EXPECT_TRUE(pcm.EventsOf("xrun").empty());
}

TEST(SpeakerScheduleTest, PulseNotesSoundOnTheirScheduleAsOneEventStream)
{
    TestSession session;
    if (FindProgram("pulseaudio").empty() || FindProgram("pactl").empty())
        GTEST_SKIP() << "pulseaudio or pactl is not installed";
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;
    server.UseInThisProcess();
    setenv("TOLV_SPEAKER", "pulse", 1);

    // While a tune plays: one stream, an event with the speaker's properties.
    std::vector<std::string> listings;
    std::thread tune([] { PlayTune(TwentyNoteTune()); });
    for (int i = 0; i < 2; i++) {
        usleep(500000);
        std::string listing;
        server.Pactl({"list", "sink-inputs"}, &listing);
        listings.push_back(listing);
    }
    tune.join();
    for (const std::string &listing : listings) {
        EXPECT_NE(listing.find("media.role = \"event\""), std::string::npos) << listing;
        EXPECT_NE(listing.find("application.name = \"TOLV\""), std::string::npos) << listing;
        EXPECT_NE(listing.find("event.id = \"tolv-speaker\""), std::string::npos) << listing;
    }
    ASSERT_EQ(listings.size(), 2u);
    size_t first = listings[0].find("Sink Input #"), second = listings[1].find("Sink Input #");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(listings[0].substr(first, 16), listings[1].substr(second, 16)) << "one stream for the whole tune";
    EXPECT_EQ(listings[0].find("Sink Input #", first + 1), std::string::npos) << "only one stream";

    // A second without sound closes the stream.
    std::string listing;
    int64_t end = MonotonicNs() + 5000 * 1000000LL;
    do {
        usleep(100000);
        server.Pactl({"list", "short", "sink-inputs"}, &listing);
    } while (!listing.empty() && MonotonicNs() < end);
    EXPECT_EQ(listing, "") << "the stream is closed when idle";

    // The schedule, by sample positions at the sink; 3 ms of quiet split notes.
    uint64_t from = 0;
    ExpectTuneKeepsTime(KeepsTime, [&] { from = server.FramesNow(); },
                        [&] {
                            server.WaitForSounds(1, 48000, 5000);
                            std::vector<double> starts;
                            for (const SinkSound &s : server.Sounds(144))
                                if (s.StartFrame >= from)
                                    starts.push_back(double(s.StartFrame) * 1000.0 / 48000);
                            return starts;
                        });
}

// Runs one beep; its result, and in `*elapsedMs` how long it took.
uint32_t TimedBeep(uint32_t frequencyHz, uint32_t durationMs, int64_t *elapsedMs)
{
    int64_t start = MonotonicNs();
    uint32_t rc = SpeakerBeep(frequencyHz, durationMs);
    *elapsedMs = (MonotonicNs() - start) / 1000000;
    return rc;
}

// The sounds at the sink once the last one has stopped growing: its start
// is seen while a busy server may still be playing its end.
std::vector<SinkSound> SettledSounds(PulseServer &server, uint32_t minHz)
{
    std::vector<SinkSound> sounds = server.Sounds(minHz);
    for (int64_t end = MonotonicNs() + int64_t(3000) * 1000000; !sounds.empty() && MonotonicNs() < end;) {
        uint64_t length = sounds.back().EndFrame - sounds.back().StartFrame;
        usleep(100000);
        sounds = server.Sounds(minHz);
        if (!sounds.empty() && sounds.back().EndFrame - sounds.back().StartFrame == length)
            break;
    }
    return sounds;
}

TEST(SpeakerScheduleTest, PulseServerLostOrStalledAndBack)
{
    TestSession session;
    if (FindProgram("pulseaudio").empty())
        GTEST_SKIP() << "pulseaudio is not installed";
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;
    server.UseInThisProcess();
    setenv("TOLV_SPEAKER", "pulse", 1);
    int64_t elapsedMs = 0;
    ASSERT_EQ(TimedBeep(440, 100, &elapsedMs), HostOk);
    ASSERT_TRUE(server.WaitForSounds(1, 480, 5000));

    // Killed while a long tone plays: the tone fails, and still lasts its time.
    uint32_t lost = HostOk;
    std::thread tone([&] { lost = TimedBeep(440, 1500, &elapsedMs); });
    usleep(300000);
    server.Kill();
    tone.join();
    EXPECT_EQ(lost, HostErrorIo);
    EXPECT_GE(elapsedMs, 1350);
    EXPECT_LE(elapsedMs, 4500);

    // Gone: a tone fails at once and lasts its time.
    usleep(50000);
    EXPECT_EQ(TimedBeep(660, 200, &elapsedMs), HostErrorIo);
    EXPECT_GE(elapsedMs, 180);
    EXPECT_LE(elapsedMs, 3200);

    // Back: the next tone sounds at its sink again.
    ASSERT_TRUE(server.Restart()) << server.Error;
    usleep(50000);
    size_t before = server.Sounds(480).size();
    EXPECT_EQ(TimedBeep(784, 150, &elapsedMs), HostOk);
    ASSERT_TRUE(server.WaitForSounds(before + 1, 480, 5000));
    std::vector<SinkSound> sounds = SettledSounds(server, 480);
    EXPECT_NEAR(double(sounds.back().EndFrame - sounds.back().StartFrame), 150 * 48.0, 48.0);

    // A server that stops answering (stopped, its socket still open) holds
    // no call longer than its tone, and is used again once it goes on.
    Signal(server.Process, SIGSTOP);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        TimedBeep(523, 300, &elapsedMs);
        EXPECT_GE(elapsedMs, 270);
        EXPECT_LE(elapsedMs, 1300);
    }
    Signal(server.Process, SIGCONT);
    before = server.Sounds(480).size();
    int64_t end = MonotonicNs() + 10000 * 1000000LL;
    do
        TimedBeep(660, 200, &elapsedMs);
    while (!server.WaitForSounds(before + 1, 480, 1000) && MonotonicNs() < end);
    EXPECT_GT(server.Sounds(480).size(), before);
}

// A program that sounds a tone and exits at once still has it heard whole,
// though its call returned a lead before the stream played the tone out.
TEST(SpeakerScheduleTest, ToneOfAProgramThatExitsIsHeardWhole)
{
    TestSession session;
    PacedPcm pcm(session.Root);
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_speaker_beep"), "880", "40"}, &output, {"TOLV_SPEAKER=alsa:paced"}), 0)
        << output;
    EXPECT_NE(output.find("beep 880 40 0"), std::string::npos) << output;
    // The paced device consumed the lead and all 40 ms of the tone: 960 + 1920 frames.
    std::vector<PacedEvent> stops = pcm.EventsOf("stop");
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front().Pos, 960u + 1920u);
    ASSERT_EQ(pcm.EventsOf("sound").size(), 1u);
    EXPECT_EQ(pcm.EventsOf("sound").at(0).Pos, 960u);

    if (FindProgram("pulseaudio").empty())
        return;
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;
    std::vector<std::string> env = server.ClientEnv();
    env.push_back("TOLV_SPEAKER=pulse");
    ASSERT_EQ(testsupport::Run({BinPath("helper_speaker_beep"), "880", "40"}, &output, env), 0) << output;
    ASSERT_TRUE(server.WaitForSounds(1, 480, 5000));
    // A server starved by a busy machine may pause the stream within the
    // tone and go on: no sample of it may be lost, at its end least of all.
    std::vector<SinkSound> sounds = SettledSounds(server, 480);
    uint64_t heard = 0;
    std::string pieces;
    for (const SinkSound &sound : sounds) {
        heard += sound.EndFrame - sound.StartFrame;
        pieces += " " + std::to_string(sound.StartFrame) + "-" + std::to_string(sound.EndFrame);
    }
    EXPECT_EQ(heard, 1920u) << "the whole tone at the sink, heard as" << pieces;

    // A server that stops answering holds the exit for a bounded time only.
    Signal(server.Process, SIGSTOP);
    int64_t startNs = MonotonicNs();
    testsupport::Run({BinPath("helper_speaker_beep"), "880", "40"}, &output, env);
    int64_t tookMs = (MonotonicNs() - startNs) / 1000000;
    Signal(server.Process, SIGCONT);
    EXPECT_LE(tookMs, 8000) << output;
}

} // namespace

// SpeakerInterrupt on the pulse stream: the 5 s tone in play is dropped at
// the server, not played out: the sink hears about the 200 ms before the
// cut. Later calls sound nothing until SpeakerResume.
TEST(SpeakerScheduleTest, PulseToneCutByInterrupt)
{
    TestSession session;
    if (FindProgram("pulseaudio").empty())
        GTEST_SKIP() << "pulseaudio is not installed";
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;
    server.UseInThisProcess();
    setenv("TOLV_SPEAKER", "pulse", 1);
    int64_t elapsedMs = 0;
    uint32_t rc = 99;
    std::thread tone([&] { rc = TimedBeep(440, 5000, &elapsedMs); });
    // The cut comes 200 ms after the tone is heard at the sink (the first
    // open, a module to load and a server to reach, can take most of 300 ms
    // on a loaded machine).
    int64_t heardBy = MonotonicNs() + 5000 * 1000000LL;
    while (server.Sounds(480).empty() && MonotonicNs() < heardBy)
        usleep(5000);
    usleep(200000);
    SpeakerInterrupt();
    tone.join();
    EXPECT_EQ(rc, HostOk);
    EXPECT_LT(elapsedMs, 1300) << "the call ends at the cut";
    EXPECT_EQ(TimedBeep(880, 300, &elapsedMs), HostOk);
    EXPECT_LT(elapsedMs, 200) << "a call after the cut returns at once";
    // Long enough for anything still queued to have reached the sink.
    usleep(1200000);
    // A server starved by a busy machine may pause the stream within the
    // tone: its pieces are told from the later tone by their pitch.
    std::vector<SinkSound> sounds = server.Sounds(480);
    ASSERT_FALSE(sounds.empty());
    uint64_t heard = 0;
    for (const SinkSound &sound : sounds) {
        EXPECT_NEAR(server.HalfPeriodFrames(sound), 48000 / 880.0, 2.0) << "only the cut 440 Hz tone sounded";
        heard += sound.EndFrame - sound.StartFrame;
    }
    EXPECT_GT(heard, 48000u / 10) << "it sounded until the cut";
    EXPECT_LT(heard, 48000u) << "dropped at the cut, not played out";
    SpeakerResume();
    EXPECT_EQ(TimedBeep(880, 150, &elapsedMs), HostOk);
    EXPECT_GE(elapsedMs, 135);
    EXPECT_TRUE(server.WaitForSounds(2, 480, 5000)) << "sounds again after SpeakerResume";
}
