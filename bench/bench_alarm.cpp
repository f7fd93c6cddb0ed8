// SPDX-License-Identifier: MIT
// The cost of one alarm call raised in a process other than the hook's
// installer, with a hook that takes the alarm at once (its module already
// loaded here), against an alarm call that finds no hook at all. Prints the
// median and p99 of single calls and their ratio, measured in one run.
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/window/window.h"
#include "tests/support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

using namespace testsupport;

namespace {

struct Stats {
    double MedianNs = 0, P99Ns = 0;
};
Stats HookTaken, NoHook;

// Times every call; records median and p99 of the calls.
void TimeAlarms(benchmark::State &state, uint32_t code, uint32_t expected, Stats *stats)
{
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        int64_t start = MonotonicNs();
        uint32_t result = WindowAlarm(WindowDesktop, code);
        int64_t end = MonotonicNs();
        if (result != expected) {
            state.SkipWithError("unexpected alarm result");
            return;
        }
        if (samples.size() < samples.capacity())
            samples.push_back(end - start);
    }
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    stats->MedianNs = double(samples[samples.size() / 2]);
    stats->P99Ns = double(samples[samples.size() * 99 / 100]);
    state.counters["median_ns"] = stats->MedianNs;
    state.counters["p99_ns"] = stats->P99Ns;
}

TestSession *Session;
Child *Installer;

void BM_AlarmTakenByHookOfAnotherProcess(benchmark::State &state)
{
    if (!Installer) {
        Installer = new Child;
        Spawn(*Installer, {BinPath("helper_window_hooker"), "HookFast"});
        if (!Installer->WaitForOutput("ready", 10000)) {
            state.SkipWithError("helper_window_hooker did not start (build the tests too)");
            return;
        }
        WindowAlarm(WindowDesktop, 3);   // loads the module here, outside the timing
    }
    TimeAlarms(state, 3, 1, &HookTaken);
}
BENCHMARK(BM_AlarmTakenByHookOfAnotherProcess);

void BM_AlarmWithNoHook(benchmark::State &state)
{
    if (Installer) {
        Signal(*Installer, SIGKILL);
        Installer->Wait();
        WindowAlarm(WindowDesktop, 3);   // drops the dead hook and frees the module
    }
    TimeAlarms(state, 3, 0, &NoHook);
}
BENCHMARK(BM_AlarmWithNoHook);

} // namespace

int main(int argc, char **argv)
{
    Session = new TestSession;   // private runtime directory, prefix and log: speaker
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (HookTaken.MedianNs > 0 && NoHook.MedianNs > 0)
        printf("alarm taken by another process's hook: median %.0f ns, p99 %.0f ns; no hook: median %.0f ns, "
               "p99 %.0f ns; ratio of medians %.2f\n",
               HookTaken.MedianNs, HookTaken.P99Ns, NoHook.MedianNs, NoHook.P99Ns,
               HookTaken.MedianNs / NoHook.MedianNs);
    delete Installer;
    delete Session;
    return 0;
}
