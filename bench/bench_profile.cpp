// SPDX-License-Identifier: MIT
// The profile store's costs: one read of a present key in a 200-key profile
// (the file is re-read every time) and one write (lock, re-read, temp file,
// two fsyncs, rename). Each call is timed on its own; median and p99 are
// printed as counters, and the write/read ratio from the same run.
#include "platform/profile/profile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct BenchProfile {
    std::string Root;
    uint32_t Handle = 0;
};

BenchProfile &Prepared()
{
    static BenchProfile profile;
    if (profile.Handle != 0)
        return profile;
    char pattern[] = "/tmp/tolv-bench-XXXXXX";
    profile.Root = mkdtemp(pattern);
    mkdir((profile.Root + "/drive_c").c_str(), 0700);
    setenv("TOLV_PREFIX", profile.Root.c_str(), 1);
    std::string text = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=70\n[VORN2_AlarmSounds]\n";
    for (int i = 0; i < 200; i++)
        text += std::to_string(i) + "=C:\\MEDIA\\SOUND" + std::to_string(i) + ".WAV#Sound " + std::to_string(i) + "#50\n";
    FILE *f = fopen((profile.Root + "/drive_c/VORN.INI").c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    profile.Handle = ProfileOpen(1, "C:\\\\VORN.INI");
    std::atexit([] {
        std::string cmd = "rm -rf '" + Prepared().Root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    });
    return profile;
}

double MedianUs(std::vector<int64_t> &samples, double quantile)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t at = std::min(samples.size() - 1, size_t(quantile * double(samples.size())));
    return double(samples[at]) / 1000.0;
}

double ReadMedianUs = 0;

void BM_ProfileReadPresentKey(benchmark::State &state)
{
    BenchProfile &profile = Prepared();
    std::vector<int64_t> samples;
    char buffer[520];
    for (auto _ : state) {
        int64_t start = NowNs();
        uint32_t n = ProfileReadString(profile.Handle, "VORN2_AlarmSounds", "150", " ", buffer, sizeof buffer);
        samples.push_back(NowNs() - start);
        benchmark::DoNotOptimize(n);
    }
    ReadMedianUs = MedianUs(samples, 0.5);
    state.counters["median_us"] = ReadMedianUs;
    state.counters["p99_us"] = MedianUs(samples, 0.99);
}
BENCHMARK(BM_ProfileReadPresentKey)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ProfileWrite(benchmark::State &state)
{
    BenchProfile &profile = Prepared();
    std::vector<int64_t> samples;
    uint32_t i = 0;
    for (auto _ : state) {
        std::string value = std::to_string(i++);
        int64_t start = NowNs();
        uint32_t ok = ProfileWriteString(profile.Handle, "VORN2_AlarmSoundsError", "Error", value.c_str());
        samples.push_back(NowNs() - start);
        if (!ok)
            state.SkipWithError("write failed");
    }
    double median = MedianUs(samples, 0.5);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = MedianUs(samples, 0.99);
    if (ReadMedianUs > 0)
        state.counters["write_per_read"] = median / ReadMedianUs;
}
BENCHMARK(BM_ProfileWrite)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
