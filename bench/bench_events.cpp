// SPDX-License-Identifier: MIT
// Cross-process wake latency: a ping-pong between two processes through the
// host's events (EventPost / EventWait / EventReset on two events) against a
// bare futex ping-pong over shared memory, measured in the same run. Prints
// the median and p99 round trip of each and their ratio.
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <linux/futex.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Figures {
    double MedianUs = 0, P99Us = 0;
};
Figures HostFigures, FutexFigures;

Figures Summarise(std::vector<int64_t> &samples)
{
    Figures f;
    if (samples.empty())
        return f;
    std::sort(samples.begin(), samples.end());
    f.MedianUs = double(samples[samples.size() / 2]) / 1000.0;
    f.P99Us = double(samples[samples.size() * 99 / 100]) / 1000.0;
    return f;
}

// ---- Host events ------------------------------------------------------------------

void HostEcho(uint32_t ping, uint32_t pong, std::atomic<uint32_t> *stop)
{
    EventOpen(ping);
    EventOpen(pong);
    for (;;) {
        if (EventWait(ping, -1) != HostOk)
            _exit(1);
        EventReset(ping);
        if (stop->load())
            _exit(0);
        EventPost(pong);
    }
}

void BM_HostEventRoundTrip(benchmark::State &state)
{
    uint32_t ping, pong;
    if (EventCreate(&ping, SemaphoreShared, 0) != HostOk || EventCreate(&pong, SemaphoreShared, 0) != HostOk) {
        state.SkipWithError(SessionLastError());
        return;
    }
    auto *stop = static_cast<std::atomic<uint32_t> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    stop->store(0);
    pid_t child = fork();
    if (child == 0)
        HostEcho(ping, pong, stop);
    std::vector<int64_t> samples;
    samples.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        int64_t start = NowNs();
        EventPost(ping);
        EventWait(pong, -1);
        EventReset(pong);
        samples.push_back(NowNs() - start);
    }
    stop->store(1);
    EventPost(ping);
    waitpid(child, nullptr, 0);
    munmap(stop, 4096);
    EventClose(ping);
    EventClose(pong);
    HostFigures = Summarise(samples);
    state.counters["median_us"] = HostFigures.MedianUs;
    state.counters["p99_us"] = HostFigures.P99Us;
}

// ---- Bare futexes -------------------------------------------------------------------

struct FutexPair {
    std::atomic<uint32_t> Ping, Pong, Stop;
};

void FutexWake(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWaitNonZero(std::atomic<uint32_t> *word)
{
    while (word->load(std::memory_order_acquire) == 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

void BM_BareFutexRoundTrip(benchmark::State &state)
{
    auto *pair = static_cast<FutexPair *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pair->Ping.store(0);
    pair->Pong.store(0);
    pair->Stop.store(0);
    pid_t child = fork();
    if (child == 0) {
        for (;;) {
            FutexWaitNonZero(&pair->Ping);
            pair->Ping.store(0);
            if (pair->Stop.load())
                _exit(0);
            pair->Pong.store(1, std::memory_order_release);
            FutexWake(&pair->Pong);
        }
    }
    std::vector<int64_t> samples;
    samples.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        int64_t start = NowNs();
        pair->Ping.store(1, std::memory_order_release);
        FutexWake(&pair->Ping);
        FutexWaitNonZero(&pair->Pong);
        pair->Pong.store(0);
        samples.push_back(NowNs() - start);
    }
    pair->Stop.store(1);
    pair->Ping.store(1);
    FutexWake(&pair->Ping);
    waitpid(child, nullptr, 0);
    munmap(pair, 4096);
    FutexFigures = Summarise(samples);
    state.counters["median_us"] = FutexFigures.MedianUs;
    state.counters["p99_us"] = FutexFigures.P99Us;
}

BENCHMARK(BM_BareFutexRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostEventRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // A private session for the run, removed at the end.
    char pattern[] = "/tmp/tolv-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string runtimeDir = std::string(pattern) + "/run";
    setenv("TOLV_RUNTIME_DIR", runtimeDir.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (HostFigures.MedianUs > 0 && FutexFigures.MedianUs > 0) {
        printf("\ncross-process round trip      median      p99\n");
        printf("bare futex                 %8.2f us %8.2f us\n", FutexFigures.MedianUs, FutexFigures.P99Us);
        printf("host events                %8.2f us %8.2f us\n", HostFigures.MedianUs, HostFigures.P99Us);
        printf("ratio host / futex         %8.2f x  %8.2f x   (goal: within 1.5x)\n",
               HostFigures.MedianUs / FutexFigures.MedianUs, HostFigures.P99Us / FutexFigures.P99Us);
    }
    std::string cleanup = std::string("rm -rf '") + pattern + "'";
    if (system(cleanup.c_str()) != 0)
        return 1;
    return 0;
}
