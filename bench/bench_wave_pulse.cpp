// SPDX-License-Identifier: MIT
// Call (or exec) to first sound on a sound server: a private PulseAudio
// server whose pipe sink mixes in a small quantum (float samples, 192 kHz, 8
// channels: 4096-byte blocks of 0.67 ms), drained here; one short WAV file;
// peers interleaved round by round:
//   TOLV alarm 3 (preloaded: the server's sample cache) and 8 (from disk, a
//   stream) raised in this process, played by a `tolv shell` with
//   TOLV_AUDIO=pulse; `tolv alarm 3` from exec;
//   libcanberra's pulse driver playing the file as a cached sample: the first
//   play after its upload (a fresh event id each round) and repeated plays;
//   `pactl play-sample` of the same file uploaded once, and `paplay` of the
//   file, from exec;
//   TOLV alarm 3 again right after an upload to the server, the moment of
//   libcanberra's first play (the server's threads just worked).
// "First sound" is the same for every case: the first frame above 1000 (of
// 32767) in any channel, at the time the server wrote it into the sink (the
// FIFO read that delivered it). Prints one table with medians and ratios.
// Not a test.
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

const int Rounds = 30, RepeatsPerRound = 3;
const uint32_t FileRateHz = 48000, FileChannels = 2, Frames = 4800;   // 100 ms
const uint32_t SinkRateHz = 192000, SinkChannels = 8;

PulseServer *Server;

void WriteSquareWave(const std::string &path)
{
    std::vector<int16_t> samples;
    for (uint32_t f = 0; f < Frames; f++)
        for (uint32_t c = 0; c < FileChannels; c++)
            samples.push_back((f / 24) % 2 ? -6000 : 6000);
    SF_INFO info = {};
    info.samplerate = int(FileRateHz);
    info.channels = int(FileChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, samples.data(), Frames);
    sf_close(f);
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
    while (!Server->FirstLoudFrame(from, 1000, &frame)) {
        if (MonotonicNs() > end) {
            fprintf(stderr, "no sound\n");
            return -1;
        }
        usleep(200);
    }
    double ms = double(Server->DeliveredNs(frame) - fromNs) / 1e6;
    usleep(Frames * 1000000ull / FileRateHz + 100000);   // its end, and a silence between sounds
    Server->DropFramesBefore(Server->FramesNow());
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

int64_t RaiseHere(uint32_t code)
{
    int64_t t = MonotonicNs();
    uint32_t a = WindowAlarm(WindowDesktop, code);
    if (!a)
        fprintf(stderr, "alarm %u answered 0 after %.3f ms\n", code, double(MonotonicNs() - t) / 1e6);
    return a ? t : 0;
}

int64_t ExecAndWait(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Child c;
    int64_t t = MonotonicNs();
    Spawn(c, argv, env);
    return c.Pid > 0 && c.Wait(10000) == 0 ? t : 0;
}

} // namespace

int main()
{
    TestSession session;
    PulseServer server;
    Server = &server;
    if (!server.Start(session.Root, SinkRateHz, SinkChannels, "float32le")) {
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
    std::string pactl = FindProgram("pactl"), paplay = FindProgram("paplay");
    bool havePactl = !pactl.empty() && server.Pactl({"upload-sample", wave, "tolv-bench"}) == 0;
    ca_context *canberra = nullptr;
    bool haveCanberra = ca_context_create(&canberra) == CA_SUCCESS && ca_context_set_driver(canberra, "pulse") == 0;
    // The hook's module loads in this process at its first alarm, and the
    // service stores code 3 at its start: neither is timed.
    usleep(500000);
    TimeToSound([] { return RaiseHere(3); });

    std::map<std::string, Series> s;
    const char *const TolvCached = "TOLV alarm 3 in process", *const TolvStream = "TOLV alarm 8 in process",
                      *const CanberraFirst = "libcanberra first play", *const CanberraRepeat = "libcanberra repeat play",
                      *const TolvExec = "tolv alarm 3 exec", *const PactlExec = "pactl play-sample exec",
                      *const PaplayExec = "paplay exec", *const TolvAfterUpload = "TOLV alarm 3 after upload";
    std::vector<std::string> clientEnv = server.ClientEnv();
    for (int round = 0; round < Rounds; round++) {
        // A fresh id each round: its first play is the first after its upload.
        std::string id = "tolv-bench-" + std::to_string(round);
        bool cached = haveCanberra && ca_context_cache(canberra, CA_PROP_EVENT_ID, id.c_str(), CA_PROP_MEDIA_FILENAME,
                                                       wave.c_str(), CA_PROP_CANBERRA_CACHE_CONTROL, "permanent",
                                                       nullptr) == CA_SUCCESS;
        auto canberraPlay = [&] {
            int64_t t = MonotonicNs();
            int rc = ca_context_play(canberra, 1, CA_PROP_EVENT_ID, id.c_str(), CA_PROP_MEDIA_FILENAME, wave.c_str(),
                                     nullptr);
            if (rc != CA_SUCCESS)
                fprintf(stderr, "canberra: %s\n", ca_strerror(rc));
            return rc == CA_SUCCESS ? t : 0;
        };
        if (cached)
            s[CanberraFirst].Ms.push_back(TimeToSound(canberraPlay));
        // The same moment for TOLV: right after the server took an upload
        // (another id's), so that the server's threads are as awake as for
        // libcanberra's first play.
        if (haveCanberra) {
            std::string warm = id + "-warm";
            if (ca_context_cache(canberra, CA_PROP_EVENT_ID, warm.c_str(), CA_PROP_MEDIA_FILENAME, wave.c_str(),
                                 CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr) == CA_SUCCESS)
                s[TolvAfterUpload].Ms.push_back(TimeToSound([] { return RaiseHere(3); }));
        }
        for (int r = 0; r < RepeatsPerRound; r++) {
            s[TolvCached].Ms.push_back(TimeToSound([] { return RaiseHere(3); }));
            if (cached)
                s[CanberraRepeat].Ms.push_back(TimeToSound(canberraPlay));
        }
        s[TolvStream].Ms.push_back(TimeToSound([] { return RaiseHere(8); }));
        s[TolvExec].Ms.push_back(TimeToSound([&] { return ExecAndWait({BinPath("tolv"), "alarm", "3"}, {}); }));
        if (havePactl)
            s[PactlExec].Ms.push_back(
                TimeToSound([&] { return ExecAndWait({pactl, "play-sample", "tolv-bench"}, clientEnv); }));
        if (!paplay.empty())
            s[PaplayExec].Ms.push_back(TimeToSound([&] { return ExecAndWait({paplay, wave}, clientEnv); }));
    }
    if (canberra)
        ca_context_destroy(canberra);
    Signal(shell, SIGTERM);
    shell.Wait(10000);

    // libcanberra's better of its first and its repeated play is the peer.
    double canberraBest = std::min(s[CanberraFirst].Quantile(0.5), s[CanberraRepeat].Quantile(0.5));
    const char *canberraBestName =
        s[CanberraFirst].Quantile(0.5) <= s[CanberraRepeat].Quantile(0.5) ? CanberraFirst : CanberraRepeat;
    struct Row {
        const char *Name, *Peer;
    } rows[] = {{TolvCached, canberraBestName},   {TolvAfterUpload, CanberraFirst},
                {CanberraFirst, nullptr},          {CanberraRepeat, nullptr},
                {TolvStream, canberraBestName},   {TolvExec, PactlExec},    {PactlExec, nullptr},
                {PaplayExec, nullptr}};
    printf("\nFirst loud frame at a PulseAudio pipe sink (float, %u Hz, %u channels, 0.67 ms blocks) of one "
           "48 kHz stereo WAV, %d rounds, peers interleaved\n",
           SinkRateHz, SinkChannels, Rounds);
    printf("%-26s %7s %9s %9s %9s   %s\n", "case", "samples", "median", "p10", "p90", "ratio to peer (median)");
    for (const Row &r : rows) {
        const Series &x = s[r.Name];
        char ratio[160] = "";
        if (r.Peer && s[r.Peer].Quantile(0.5) > 0)
            snprintf(ratio, sizeof ratio, "%.2fx %s", x.Quantile(0.5) / (r.Peer == canberraBestName ? canberraBest
                                                                                                       : s[r.Peer].Quantile(0.5)),
                     r.Peer);
        if (r.Name == TolvExec && s[PaplayExec].Quantile(0.5) > 0) {
            size_t used = strlen(ratio);
            snprintf(ratio + used, sizeof ratio - used, ", %.2fx %s", x.Quantile(0.5) / s[PaplayExec].Quantile(0.5),
                     PaplayExec);
        }
        printf("%-26s %3zu/%-3zu %7.3fms %7.3fms %7.3fms   %s\n", r.Name, x.Good().size(), x.Ms.size(),
               x.Quantile(0.5), x.Quantile(0.1), x.Quantile(0.9), ratio);
    }
    return 0;
}
