// SPDX-License-Identifier: MIT
// The waveform audio device's timing: how long a stop takes to end a play
// that another thread waits in, and how far a play overruns its element's
// length, on the null output (real-time pace). Prints medians and p99 of
// each, and the stop latency as a share of the 10 ms period, from one run.
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"
#include "tests/support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace testsupport;

namespace {

struct Stats {
    double MedianNs = 0, P99Ns = 0;
};
Stats StopLatency, Overrun;
TestSession *Session;
MciSendCommandProc Send;
MmioOpenProc Open;

// A mono 16-bit WAV of `frames` frames at 8000 Hz, written by hand.
std::string WriteSilence(const std::string &name, uint32_t frames)
{
    std::string path = Session->Root + "/" + name, bytes;
    auto word = [&bytes](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    word(36 + frames * 2, 4);
    bytes += "WAVEfmt ";
    word(16, 4), word(1, 2), word(1, 2), word(8000, 4), word(16000, 4), word(2, 2), word(16, 2);
    bytes += "data";
    word(frames * 2, 4);
    bytes.append(size_t(frames) * 2, '\0');
    WriteFile(path, bytes);
    return path;
}

uint32_t OpenDevice(const std::string &path)
{
    WaveOpenInfo info = {};
    info.IoProc = MmioProcWave;
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageFile;
    uint32_t element = Open(path.c_str(), &info, MmioRead | MmioDenyNone);
    MciOpenBlock block = {0, 0, 0, MciDeviceTypeWaveAudio, element, 0};
    if (element == 0 || Send(0, MciOpen, 0xF002, &block, 0) != 0)
        return 0;
    return block.DeviceId;
}

void Summarise(std::vector<int64_t> &samples, Stats *stats, benchmark::State &state)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    stats->MedianNs = double(samples[samples.size() / 2]);
    stats->P99Ns = double(samples[samples.size() * 99 / 100]);
    state.counters["median_ns"] = stats->MedianNs;
    state.counters["p99_ns"] = stats->P99Ns;
}

void BM_StopEndsAPlay(benchmark::State &state)
{
    uint16_t id = uint16_t(OpenDevice(WriteSilence("long.wav", 80000)));   // 10 s
    if (id == 0) {
        state.SkipWithError("device did not open (build libMDM and libMMIO)");
        return;
    }
    std::vector<int64_t> samples;
    for (auto _ : state) {
        int64_t endedNs = 0;
        std::thread player([&] {
            MciPlayBlock play = {0, 0};
            Send(id, MciPlay, 0x6, &play, 0);
            endedNs = MonotonicNs();
        });
        usleep(15000);
        int64_t stopNs = MonotonicNs();
        MciGenericBlock stop = {0};
        Send(id, MciStop, MciWait, &stop, 0);
        player.join();
        samples.push_back(endedNs - stopNs);
    }
    MciGenericBlock close = {0};
    Send(id, MciClose, MciWait, &close, 0);
    Summarise(samples, &StopLatency, state);
}
BENCHMARK(BM_StopEndsAPlay)->Iterations(100)->UseRealTime();

void BM_PlayOverrunsItsElement(benchmark::State &state)
{
    uint16_t id = uint16_t(OpenDevice(WriteSilence("short.wav", 400)));   // 50 ms
    if (id == 0) {
        state.SkipWithError("device did not open");
        return;
    }
    std::vector<int64_t> samples;
    for (auto _ : state) {
        int64_t start = MonotonicNs();
        MciPlayBlock play = {0, 0};
        Send(id, MciPlay, 0x6, &play, 0);
        samples.push_back(MonotonicNs() - start - 50000000);
    }
    MciGenericBlock close = {0};
    Send(id, MciClose, MciWait, &close, 0);
    Summarise(samples, &Overrun, state);
}
BENCHMARK(BM_PlayOverrunsItsElement)->Iterations(40)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    Session = new TestSession;   // TOLV_AUDIO=null
    char failName[260];
    uint32_t mdm = 0, mmio = 0;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != 0 ||
        ModuleQueryProc(mdm, "mciSendCommand", reinterpret_cast<void **>(&Send)) != 0 ||
        ModuleLoad(failName, sizeof failName, "MMIO", &mmio) != 0 ||
        ModuleQueryProc(mmio, "mmioOpen", reinterpret_cast<void **>(&Open)) != 0) {
        fprintf(stderr, "libMDM.so or libMMIO.so not found beside the host library\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (StopLatency.MedianNs > 0)
        printf("stop to play's end: median %.0f us, p99 %.0f us (%.2f of a 10 ms period); play overrun past "
               "a 50 ms element: median %.0f us, p99 %.0f us\n",
               StopLatency.MedianNs / 1000, StopLatency.P99Ns / 1000, StopLatency.MedianNs / 10e6,
               Overrun.MedianNs / 1000, Overrun.P99Ns / 1000);
    delete Session;
    return 0;
}
