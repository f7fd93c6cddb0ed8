// SPDX-License-Identifier: MIT
// Call or exec to first sound of one WAV file on the paced test PCM (an ALSA
// device that consumes at real-time pace and logs when each frame sounds),
// TOLV against its peers, interleaved round by round in one run:
//   aplay exec; libcanberra in process (first play of a fresh context, and
//   repeated plays); `tolv alarm 3` (preloaded) and `tolv alarm 8` (from
//   disk) exec; alarms 3 and 8 raised in this process, call to first sound;
//   alarm 3 once the stream kept after a play has expired (a fresh open).
// The service runs in a `tolv shell` of a private session. Prints one table
// with medians and TOLV's ratios to its peers. Not a test: nothing is asserted.
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/window/window.h"
#include "tests/alsa_paced.h"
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
const uint32_t RateHz = 44100, Channels = 2, Frames = 13230;   // 300 ms, below the 64000-byte preload limit

std::string WavePath;

void WriteSquareWave(const std::string &path)
{
    std::vector<int16_t> samples;
    for (uint32_t f = 0; f < Frames; f++)
        for (uint32_t c = 0; c < Channels; c++)
            samples.push_back((f / 50) % 2 ? -6000 : 6000);
    SF_INFO info = {};
    info.samplerate = int(RateHz);
    info.channels = int(Channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, samples.data(), Frames);
    sf_close(f);
}

struct Series {
    std::vector<double> Ms;
    double Median() const
    {
        if (Ms.empty())
            return 0;
        std::vector<double> s = Ms;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    double Quantile(double q) const
    {
        if (Ms.empty())
            return 0;
        std::vector<double> s = Ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, size_t(q * double(s.size())))];
    }
};

PacedPcm *Pcm;

// Runs `trigger` (which returns the time it counts from) and waits for the
// sound it makes and the end of its play: the delay in ms, or -1.
double TimeToSound(const std::function<int64_t()> &trigger)
{
    size_t sounds = Pcm->EventsOf("sound").size(), stops = Pcm->EventsOf("stop").size();
    int64_t fromNs = trigger();
    if (fromNs == 0 || !Pcm->WaitFor("sound", sounds + 1, 5000))
        return -1;
    int64_t soundNs = Pcm->EventsOf("sound")[sounds].TimeNs;
    Pcm->WaitFor("stop", stops + 1, 5000);
    usleep(20000);
    return double(soundNs - fromNs) / 1e6;
}

int64_t Exec(const std::vector<std::string> &argv)
{
    Child c;
    int64_t start = MonotonicNs();
    Spawn(c, argv);
    if (c.Pid < 0)
        return 0;
    c.Wait(10000);
    return start;
}

ca_context *NewCanberra()
{
    ca_context *c = nullptr;
    if (ca_context_create(&c) != CA_SUCCESS)
        return nullptr;
    ca_context_set_driver(c, "alsa");
    ca_context_change_device(c, Pcm->Name.c_str());
    ca_context_change_props(c, CA_PROP_APPLICATION_NAME, "bench_wave", nullptr);
    return c;
}

int64_t CanberraPlay(ca_context *c)
{
    int64_t start = MonotonicNs();
    int rc = ca_context_play(c, 1, CA_PROP_MEDIA_FILENAME, WavePath.c_str(), nullptr);
    return rc == CA_SUCCESS ? start : 0;
}

} // namespace

int main()
{
    TestSession session;
    PacedPcm pcm(session.Root);
    Pcm = &pcm;
    WavePath = session.DriveC("SQUARE.WAV");
    WriteSquareWave(WavePath);
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n"
                                          "[VORN2_AlarmSounds]\n3=C:\\SQUARE.WAV#Bench#100\n"
                                          "8=C:\\SQUARE.WAV#Bench#100\n");
    setenv("TOLV_AUDIO", "alsa:paced", 1);
    setenv("TOLV_SPEAKER", "null", 1);
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"});
    if (!shell.WaitForShellReady(20000)) {
        fprintf(stderr, "tolv shell did not start: %s\n", shell.Captured.c_str());
        return 1;
    }
    std::string aplay = "/usr/bin/aplay";
    bool haveAplay = access(aplay.c_str(), X_OK) == 0;
    // The hook's module loads in this process at its first alarm: not timed.
    TimeToSound([] {
        int64_t t = MonotonicNs();
        return WindowAlarm(WindowDesktop, 3) ? t : 0;
    });

    std::map<std::string, Series> s;
    const char *order[] = {"aplay exec", "tolv alarm 3 exec", "tolv alarm 8 exec", "libcanberra first play",
                           "libcanberra repeated play", "TOLV alarm 3 in process", "TOLV alarm 8 in process",
                           "TOLV alarm 3, fresh open"};
    for (int round = 0; round < Rounds; round++) {
        if (haveAplay)
            s["aplay exec"].Ms.push_back(TimeToSound([&] { return Exec({aplay, "-q", "-D", "paced", WavePath}); }));
        s["tolv alarm 3 exec"].Ms.push_back(TimeToSound([] { return Exec({BinPath("tolv"), "alarm", "3"}); }));
        s["tolv alarm 8 exec"].Ms.push_back(TimeToSound([] { return Exec({BinPath("tolv"), "alarm", "8"}); }));
        ca_context *c = NewCanberra();
        if (c) {
            s["libcanberra first play"].Ms.push_back(TimeToSound([&] { return CanberraPlay(c); }));
            for (int r = 0; r < RepeatsPerRound; r++)
                s["libcanberra repeated play"].Ms.push_back(TimeToSound([&] { return CanberraPlay(c); }));
            ca_context_destroy(c);
        }
        for (uint32_t code : {3u, 8u})
            for (int r = 0; r < RepeatsPerRound; r++)
                s[code == 3 ? "TOLV alarm 3 in process" : "TOLV alarm 8 in process"].Ms.push_back(
                    TimeToSound([code] {
                        int64_t t = MonotonicNs();
                        return WindowAlarm(WindowDesktop, code) ? t : 0;
                    }));
        // Once the kept stream has expired, the open sets the device up afresh.
        usleep(1200000);
        s["TOLV alarm 3, fresh open"].Ms.push_back(TimeToSound([] {
            int64_t t = MonotonicNs();
            return WindowAlarm(WindowDesktop, 3) ? t : 0;
        }));
    }
    Signal(shell, SIGTERM);
    shell.Wait(10000);

    struct Ratio {
        const char *Case, *Peer;
    } ratios[] = {
        {"tolv alarm 3 exec", "aplay exec"},
        {"tolv alarm 8 exec", "aplay exec"},
        {"TOLV alarm 3 in process", "libcanberra repeated play"},
        {"TOLV alarm 8 in process", "libcanberra repeated play"},
        {"TOLV alarm 3, fresh open", "TOLV alarm 3 in process"},
    };
    printf("\nFirst sound of one 44.1 kHz stereo WAV on the paced ALSA PCM, %d rounds, peers interleaved\n", Rounds);
    printf("%-28s %7s %9s %9s %9s   %s\n", "case", "samples", "median", "p10", "p90", "ratio to peer (median)");
    for (const char *name : order) {
        const Series &x = s[name];
        std::vector<double> ok;
        for (double v : x.Ms)
            if (v >= 0)
                ok.push_back(v);
        Series good{ok};
        char ratio[96] = "";
        for (const Ratio &r : ratios)
            if (strcmp(r.Case, name) == 0 && s[r.Peer].Median() > 0)
                snprintf(ratio, sizeof ratio, "%.2fx %s", good.Median() / s[r.Peer].Median(), r.Peer);
        printf("%-28s %3zu/%-3zu %7.3fms %7.3fms %7.3fms   %s\n", name, ok.size(), x.Ms.size(), good.Median(),
               good.Quantile(0.1), good.Quantile(0.9), ratio);
    }
    return 0;
}
