// SPDX-License-Identifier: MIT
// Call to first sound on a sound server: a private PulseAudio server with a
// pipe sink drained here, one WAV file, peers interleaved round by round:
//   TOLV alarm 3 (preloaded) and 8 (from disk) raised in this process, played
//   by a `tolv shell` with TOLV_AUDIO=pulse;
//   libcanberra's pulse driver playing the file as a cached sample
//   (ca_context_cache once, then ca_context_play);
//   `pactl play-sample` of the same file uploaded once, from exec.
// The time of the first non-silent frame is when the server wrote it into
// the sink (the FIFO read that delivered it), the same for every peer.
// Prints one table with medians and TOLV's ratios. Not a test.
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/window/window.h"
#include "tests/pulse_server.h"
#include "tests/support.h"

#include <canberra.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

using namespace testsupport;

namespace {

const int Rounds = 15, RepeatsPerRound = 3;
const uint32_t RateHz = 48000, Channels = 2, Frames = 14400;   // 300 ms, below the 64000-byte preload limit

PulseServer *Server;

void WriteSquareWave(const std::string &path)
{
    std::vector<int16_t> samples;
    for (uint32_t f = 0; f < Frames; f++)
        for (uint32_t c = 0; c < Channels; c++)
            samples.push_back((f / 24) % 2 ? -6000 : 6000);
    SF_INFO info = {};
    info.samplerate = int(RateHz);
    info.channels = int(Channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, samples.data(), Frames);
    sf_close(f);
}

// The first frame from `from` with a sample above `level`, or none.
bool FirstLoudFrame(uint64_t from, uint64_t *frame)
{
    std::vector<int16_t> s = Server->Samples();
    for (uint64_t f = from; f < s.size() / Channels; f++)
        for (uint32_t c = 0; c < Channels; c++)
            if (std::abs(int(s[f * Channels + c])) > 1000) {
                *frame = f;
                return true;
            }
    return false;
}

// Runs `trigger` (which returns the time it counts from) and waits for its
// sound at the sink and for the sound's end: the delay in ms, or -1.
double TimeToSound(const std::function<int64_t()> &trigger)
{
    uint64_t from = Server->FramesNow(), frame = 0;
    int64_t fromNs = trigger();
    if (fromNs == 0) {
        fprintf(stderr, "trigger failed\n");
        return -1;
    }
    int64_t end = MonotonicNs() + int64_t(5000) * 1000000;
    while (!FirstLoudFrame(from, &frame)) {
        if (MonotonicNs() > end) {
            fprintf(stderr, "no sound\n");
            return -1;
        }
        usleep(10000);
    }
    double ms = double(Server->DeliveredNs(frame) - fromNs) / 1e6;
    usleep(Frames * 1000000ull / RateHz + 150000);   // its end, and a silence between sounds
    return ms;
}

struct Series {
    std::vector<double> Ms;
    std::vector<double> Good() const
    {
        std::vector<double> g;
        for (double v : Ms)
            if (v >= 0)
                g.push_back(v);
        std::sort(g.begin(), g.end());
        return g;
    }
    double Quantile(double q) const
    {
        std::vector<double> g = Good();
        return g.empty() ? 0 : g[std::min(g.size() - 1, size_t(q * double(g.size())))];
    }
};

} // namespace

int main()
{
    TestSession session;
    PulseServer server;
    Server = &server;
    if (!server.Start(session.Root, RateHz, Channels)) {
        fprintf(stderr, "the PulseAudio server did not start: %s\n", server.Error.c_str());
        return 1;
    }
    std::string wave = session.DriveC("SQUARE.WAV");
    WriteSquareWave(wave);
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                                          "[VORN2_AlarmSounds]\n3=C:\\SQUARE.WAV#Bench#100\n"
                                          "8=C:\\SQUARE.WAV#Bench#100\n");
    setenv("TOLV_AUDIO", "pulse", 1);
    setenv("TOLV_SPEAKER", "null", 1);
    server.UseInThisProcess();
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"});
    if (!shell.WaitForShellReady(20000)) {
        fprintf(stderr, "tolv shell did not start: %s\n", shell.Captured.c_str());
        return 1;
    }
    std::string pactl = FindProgram("pactl");
    bool havePactl = !pactl.empty() && server.Pactl({"upload-sample", wave, "tolv-bench"}) == 0;
    ca_context *canberra = nullptr;
    bool haveCanberra = ca_context_create(&canberra) == CA_SUCCESS && ca_context_set_driver(canberra, "pulse") == 0 &&
                        ca_context_cache(canberra, CA_PROP_EVENT_ID, "tolv-bench", CA_PROP_MEDIA_FILENAME,
                                         wave.c_str(), CA_PROP_CANBERRA_CACHE_CONTROL, "permanent",
                                         nullptr) == CA_SUCCESS;
    // The hook's module loads in this process at its first alarm: not timed.
    TimeToSound([] {
        int64_t t = MonotonicNs();
        return WindowAlarm(WindowDesktop, 3) ? t : 0;
    });

    std::map<std::string, Series> s;
    const char *order[] = {"TOLV alarm 3 in process", "TOLV alarm 8 in process", "libcanberra cached play",
                           "pactl play-sample exec"};
    for (int round = 0; round < Rounds; round++)
        for (int r = 0; r < RepeatsPerRound; r++) {
            for (uint32_t code : {3u, 8u})
                s[code == 3 ? order[0] : order[1]].Ms.push_back(TimeToSound([code] {
                    int64_t t = MonotonicNs();
                    uint32_t a = WindowAlarm(WindowDesktop, code);
                    if (!a)
                        fprintf(stderr, "alarm %u answered 0 after %.3f ms\n", code, (MonotonicNs() - t) / 1e6);
                    return a ? t : 0;
                }));
            if (haveCanberra)
                s[order[2]].Ms.push_back(TimeToSound([&] {
                    int64_t t = MonotonicNs();
                    int rc = ca_context_play(canberra, 1, CA_PROP_EVENT_ID, "tolv-bench", CA_PROP_MEDIA_FILENAME,
                                             wave.c_str(), nullptr);
                    if (rc != CA_SUCCESS)
                        fprintf(stderr, "canberra: %s\n", ca_strerror(rc));
                    return rc == CA_SUCCESS ? t : 0;
                }));
            if (havePactl && r == 0)
                s[order[3]].Ms.push_back(TimeToSound([&] {
                    Child c;
                    int64_t t = MonotonicNs();
                    Spawn(c, {pactl, "play-sample", "tolv-bench"}, server.ClientEnv());
                    return c.Pid > 0 && c.Wait(10000) == 0 ? t : 0;
                }));
        }
    if (canberra)
        ca_context_destroy(canberra);
    Signal(shell, SIGTERM);
    shell.Wait(10000);

    printf("\nFirst sound at a PulseAudio pipe sink of one 48 kHz stereo WAV, %d rounds, peers interleaved\n",
           Rounds);
    printf("%-26s %7s %9s %9s %9s   %s\n", "case", "samples", "median", "p10", "p90", "ratio (median)");
    double peer = s[order[2]].Quantile(0.5);
    for (const char *name : order) {
        const Series &x = s[name];
        char ratio[64] = "";
        if (peer > 0 && (name == order[0] || name == order[1]))
            snprintf(ratio, sizeof ratio, "%.2fx libcanberra cached play", x.Quantile(0.5) / peer);
        printf("%-26s %3zu/%-3zu %7.3fms %7.3fms %7.3fms   %s\n", name, x.Good().size(), x.Ms.size(),
               x.Quantile(0.5), x.Quantile(0.1), x.Quantile(0.9), ratio);
    }
    return 0;
}
