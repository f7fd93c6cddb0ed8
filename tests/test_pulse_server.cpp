// SPDX-License-Identifier: MIT
// The private PulseAudio server the output tests sound through: it comes up
// on its own socket and no other, its pipe sink hands over exactly the
// frames a client played at real-time pace, and it stops by its process id.
#include "tests/pulse_server.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Interleaved stereo: a 1000 Hz square wave of `toneMs`, then `silenceMs` of
// zeros, then a 500 Hz square wave of `secondMs`.
std::vector<int16_t> TwoTones(uint32_t rateHz, uint32_t toneMs, uint32_t silenceMs, uint32_t secondMs)
{
    std::vector<int16_t> s;
    auto square = [&](uint32_t hz, uint32_t ms) {
        uint32_t frames = rateHz * ms / 1000, half = rateHz / hz / 2;
        for (uint32_t f = 0; f < frames; f++) {
            int16_t v = (f / half) % 2 ? -6000 : 6000;
            s.push_back(v);
            s.push_back(int16_t(-v));
        }
    };
    square(1000, toneMs);
    s.insert(s.end(), size_t(rateHz * silenceMs / 1000) * 2, 0);
    square(500, secondMs);
    return s;
}

TEST(PulseServerTest, ServesItsSinkPacedAndStopsByPid)
{
    TestSession session;
    if (FindProgram("pulseaudio").empty() || FindProgram("pacat").empty() || FindProgram("pactl").empty())
        GTEST_SKIP() << "pulseaudio, pacat or pactl is not installed";
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;

    // The server a client reaches is this one, with the pipe sink as default.
    std::string info;
    ASSERT_EQ(server.Pactl({"info"}, &info), 0) << info;
    EXPECT_NE(info.find("Server String: unix:" + server.Socket), std::string::npos) << info;
    EXPECT_NE(info.find("Default Sink: tolv_test"), std::string::npos) << info;

    // Real-time pace: about one second of frames in a second.
    uint64_t before = server.FramesNow();
    int64_t beforeNs = MonotonicNs();
    usleep(1000000);
    double seconds = double(MonotonicNs() - beforeNs) / 1e9;
    double rate = double(server.FramesNow() - before) / seconds;
    EXPECT_GT(rate, 48000 * 0.7);
    EXPECT_LT(rate, 48000 * 1.3);

    // A raw stream at the sink's own format arrives sample for sample.
    std::vector<int16_t> played = TwoTones(48000, 100, 50, 150);
    std::string raw = session.Root + "/two-tones.raw";
    WriteFile(raw, std::string(reinterpret_cast<const char *>(played.data()), played.size() * 2));
    int64_t startNs = MonotonicNs();
    std::string output;
    ASSERT_EQ(testsupport::Run({FindProgram("pacat"), "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                   raw},
                  &output, server.ClientEnv()),
              0)
        << output;
    int64_t endNs = MonotonicNs();
    ASSERT_TRUE(server.WaitForSounds(2, 480, 5000));
    std::vector<SinkSound> sounds = server.Sounds(480);
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_EQ(sounds[0].EndFrame - sounds[0].StartFrame, 4800u);
    EXPECT_EQ(sounds[1].StartFrame - sounds[0].StartFrame, 7200u);
    EXPECT_EQ(sounds[1].EndFrame - sounds[1].StartFrame, 7200u);
    std::vector<int16_t> all = server.Samples();
    size_t at = size_t(sounds[0].StartFrame) * 2;
    ASSERT_LE(at + played.size(), all.size());
    size_t differing = 0;
    for (size_t i = 0; i < played.size(); i++)
        differing += all[at + i] != played[i];
    EXPECT_EQ(differing, 0u);
    // It sounded while pacat ran (pacat drains before it exits).
    EXPECT_GT(sounds[0].StartNs, startNs);
    EXPECT_LT(sounds[1].EndNs, endNs + 500 * 1000000LL);

    // Stopped by its pid: the process is gone and its socket answers no more.
    pid_t pid = server.Process.Pid;
    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(UnixSocketAnswers(server.Socket));
    // And it comes back on the same socket.
    ASSERT_TRUE(server.Restart()) << server.Error;
    EXPECT_EQ(server.Pactl({"info"}, &info), 0) << info;
}

} // namespace
