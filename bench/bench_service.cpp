// SPDX-License-Identifier: MIT
// The service's answer latency and throughput as other processes see them:
// a real `tolv shell` in a private session, alarms raised from this process
// and from forked children, against the host's bare event round trip between
// two processes measured in the same run. Prints medians, p99s and ratios.
#include "bench/bench_support.h"
#include "platform/kernel/kernel.h"
#include "platform/window/window.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

using benchsupport::NowUs;
using benchsupport::Summarise;
using benchsupport::Summary;

static Summary EventRoundTrip, Request999, Unconfigured;
static pid_t ShellPid;

// Two processes bouncing two events: the host's bare round trip.
static void BM_HostEventRoundTrip(benchmark::State &state)
{
    uint32_t ping = 0, pong = 0;
    EventCreate(&ping, SemaphoreShared, 0);
    EventCreate(&pong, SemaphoreShared, 0);
    pid_t child = fork();
    if (child == 0) {
        EventOpen(ping);
        EventOpen(pong);
        for (;;) {
            if (EventWait(ping, 2000) != HostOk)
                _exit(0);
            EventReset(ping);
            EventPost(pong);
        }
    }
    std::vector<double> samples;
    for (auto _ : state) {
        double start = NowUs();
        EventPost(ping);
        EventWait(pong, -1);
        EventReset(pong);
        samples.push_back(NowUs() - start);
    }
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EventClose(ping);
    EventClose(pong);
    EventRoundTrip = Summarise(samples);
    state.counters["p50_us"] = EventRoundTrip.MedianUs;
    state.counters["p99_us"] = EventRoundTrip.P99Us;
}

static void AlarmLatency(benchmark::State &state, uint32_t code, Summary *out)
{
    std::vector<double> samples;
    for (auto _ : state) {
        double start = NowUs();
        benchmark::DoNotOptimize(WindowAlarm(WindowDesktop, code));
        samples.push_back(NowUs() - start);
    }
    *out = Summarise(samples);
    state.counters["p50_us"] = out->MedianUs;
    state.counters["p99_us"] = out->P99Us;
}

static void BM_AlarmReloadVolume(benchmark::State &state) { AlarmLatency(state, 999, &Request999); }
static void BM_AlarmUnconfigured(benchmark::State &state) { AlarmLatency(state, 1013, &Unconfigured); }

// N processes raising alarms for a fixed time: alarms per second and the
// longest single call.
static void BM_Throughput(benchmark::State &state)
{
    const int processes = int(state.range(0));
    const double runUs = 1.5e6;
    struct Result {
        double Count, MaxUs;
    };
    auto *results = static_cast<Result *>(
        mmap(nullptr, sizeof(Result) * size_t(processes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (int i = 0; i < processes; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                double end = NowUs() + runUs, count = 0, maxUs = 0;
                while (NowUs() < end) {
                    double start = NowUs();
                    WindowAlarm(WindowDesktop, 999);
                    maxUs = std::max(maxUs, NowUs() - start);
                    count++;
                }
                results[i] = {count, maxUs};
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
    }
    double total = 0, maxUs = 0;
    for (int i = 0; i < processes; i++) {
        total += results[i].Count;
        maxUs = std::max(maxUs, results[i].MaxUs);
    }
    state.counters["alarms_per_s"] = total / (runUs / 1e6) / double(state.iterations());
    state.counters["longest_call_ms"] = maxUs / 1e3;
    munmap(results, sizeof(Result) * size_t(processes));
}

// Throughput runs first: its children must load TOLV themselves, which they
// would not do when forked from a process that already has it.
BENCHMARK(BM_Throughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostEventRoundTrip)->Iterations(20000);
BENCHMARK(BM_AlarmReloadVolume)->Iterations(5000);
BENCHMARK(BM_AlarmUnconfigured)->Iterations(5000);

static long ResidentKb(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = atol(line + 6);
    if (f)
        fclose(f);
    return kb;
}

int main(int argc, char **argv)
{
    char pattern[] = "/tmp/tolv-bench-XXXXXX";
    std::string root = mkdtemp(pattern);
    if (!benchsupport::StartShell(root, "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n", &ShellPid)) {
        fprintf(stderr, "bench_service: the service did not start\n");
        return 1;
    }
    benchsupport::WaitProfileSettled();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    long rssKb = ResidentKb(ShellPid);
    kill(ShellPid, SIGTERM);
    waitpid(ShellPid, nullptr, 0);
    std::string cleanup = "rm -rf '" + root + "'";
    if (system(cleanup.c_str()) != 0) {
    }

    printf("\nhost event round trip between processes: median %.1f us, p99 %.1f us\n", EventRoundTrip.MedianUs,
           EventRoundTrip.P99Us);
    printf("alarm 999 (reload volume) from another process: median %.1f us, p99 %.1f us, ratio to round trip "
           "%.2fx (goal within 2x)\n",
           Request999.MedianUs, Request999.P99Us, Request999.MedianUs / EventRoundTrip.MedianUs);
    printf("alarm 1013 (unconfigured, answered 0): median %.1f us, p99 %.1f us, ratio to round trip %.2fx\n",
           Unconfigured.MedianUs, Unconfigured.P99Us, Unconfigured.MedianUs / EventRoundTrip.MedianUs);
    printf("idle service process resident memory: %ld KiB\n", rssKb);
    return 0;
}
