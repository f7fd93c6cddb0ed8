// SPDX-License-Identifier: MIT
// The request handoff under load, as raising processes see it: a real
// `tolv shell` in a private session answering alarm 999 (reload the volume,
// the cheapest request), against a bare cross-process futex round trip
// (wake, wait, wake, wait: the same four steps) measured in the same run.
//
// - back to back: one process, calls one after another, futex round trips
//   interleaved with the alarms;
// - isolated: the same, 30 ms apart, so every call finds the service asleep;
// - 1, 4 and 16 processes released at once, 500 alarms each: throughput, the
//   median, p99 and longest call, and how far apart the first and the last
//   process finished (a fair hand-over finishes them close together).
//
// A plain program: the rounds are fixed, not timed by a framework. Prints one
// table with the ratios.
#include "bench/bench_support.h"
#include "platform/kernel/kernel.h"
#include "platform/window/window.h"

#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

using benchsupport::NowUs;
using benchsupport::Summarise;
using benchsupport::Summary;

void SleepMs(int ms)
{
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// ---- The bare futex round trip ----------------------------------------------------------

long Futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

// Two shared words: the parent writes a number to Ping and wakes; the echo
// process copies it to Pong and wakes. Shared (not private) futexes, as the
// host's events are. Two echoes: one at the default priority, which the
// scheduler tends to run on the waker's processor, and one that raises its
// priority as the dispatcher does (time-critical), which it does not.
struct Echo {
    std::atomic<uint32_t> Ping, Pong, Quit;
    pid_t Pid;
};
Echo *Echoes;   // [0] default priority, [1] the dispatcher's

void StartEcho(Echo *echo, int raisePriority)
{
    new (echo) Echo{};
    echo->Pid = fork();
    if (echo->Pid == 0) {
        if (raisePriority)
            ThreadSetPriority(PriorityClassTimeCritical, 0);
        uint32_t seen = 0;
        while (!echo->Quit.load()) {
            uint32_t now = echo->Ping.load();
            if (now == seen) {
                Futex(&echo->Ping, FUTEX_WAIT, seen, nullptr);
                continue;
            }
            seen = now;
            echo->Pong.store(now);
            Futex(&echo->Pong, FUTEX_WAKE, INT_MAX, nullptr);
        }
        _exit(0);
    }
}

double FutexRoundTripUs(Echo *echo)
{
    uint32_t number = echo->Ping.load() + 1;
    double start = NowUs();
    echo->Ping.store(number);
    Futex(&echo->Ping, FUTEX_WAKE, INT_MAX, nullptr);
    uint32_t seen;
    while ((seen = echo->Pong.load()) != number)
        Futex(&echo->Pong, FUTEX_WAIT, seen, nullptr);
    return NowUs() - start;
}

void StopEcho(Echo *echo)
{
    echo->Quit.store(1);
    echo->Ping.fetch_add(1);
    Futex(&echo->Ping, FUTEX_WAKE, INT_MAX, nullptr);
    waitpid(echo->Pid, nullptr, 0);
}

double AlarmUs(uint32_t *answer)
{
    double start = NowUs();
    *answer = WindowAlarm(WindowDesktop, 999);
    return NowUs() - start;
}

// ---- Many processes at once ---------------------------------------------------------------

constexpr int AlarmsPerProcess = 500, ProcessLimit = 16;

struct Crowd {
    std::atomic<uint32_t> Ready, Go;
    double StartUs[ProcessLimit], EndUs[ProcessLimit];
    double CallUs[ProcessLimit][AlarmsPerProcess];
    uint32_t Refused[ProcessLimit];
};

struct CrowdResult {
    int Processes;
    double AlarmsPerSecond;
    double LongestLaterUs;   // the longest call after each process's first (which loads TOLV)
    Summary Calls;
    double RunMs, FinishSpreadMs;
};

// Forked before this process raised any alarm, so each child loads TOLV
// itself, as any program that raises alarms does.
CrowdResult RunCrowd(int processes)
{
    Crowd *crowd = static_cast<Crowd *>(
        mmap(nullptr, sizeof(Crowd), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (crowd) Crowd{};
    std::vector<pid_t> children;
    for (int i = 0; i < processes; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            crowd->Ready.fetch_add(1);
            Futex(&crowd->Ready, FUTEX_WAKE, INT_MAX, nullptr);
            while (crowd->Go.load() == 0)
                Futex(&crowd->Go, FUTEX_WAIT, 0, nullptr);
            crowd->StartUs[i] = NowUs();
            for (int n = 0; n < AlarmsPerProcess; n++) {
                uint32_t answer;
                crowd->CallUs[i][n] = AlarmUs(&answer);
                if (answer != 1)
                    crowd->Refused[i]++;
            }
            crowd->EndUs[i] = NowUs();
            _exit(0);
        }
        children.push_back(pid);
    }
    uint32_t ready;
    while ((ready = crowd->Ready.load()) < uint32_t(processes))
        Futex(&crowd->Ready, FUTEX_WAIT, ready, nullptr);
    SleepMs(20);
    crowd->Go.store(1);
    Futex(&crowd->Go, FUTEX_WAKE, INT_MAX, nullptr);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);

    std::vector<double> calls;
    double longestLater = 0;
    double first = 1e300, lastStart = 0, firstEnd = 1e300, lastEnd = 0;
    uint32_t refused = 0;
    for (int i = 0; i < processes; i++) {
        calls.insert(calls.end(), crowd->CallUs[i], crowd->CallUs[i] + AlarmsPerProcess);
        for (int n = 1; n < AlarmsPerProcess; n++)
            longestLater = std::max(longestLater, crowd->CallUs[i][n]);
        first = std::min(first, crowd->StartUs[i]);
        lastStart = std::max(lastStart, crowd->StartUs[i]);
        firstEnd = std::min(firstEnd, crowd->EndUs[i]);
        lastEnd = std::max(lastEnd, crowd->EndUs[i]);
        refused += crowd->Refused[i];
    }
    if (refused)
        fprintf(stderr, "bench_handoff: %u alarms were answered 0\n", refused);
    CrowdResult r;
    r.Processes = processes;
    r.Calls = Summarise(calls);
    r.LongestLaterUs = longestLater;
    r.RunMs = (lastEnd - first) / 1e3;
    r.FinishSpreadMs = (lastEnd - firstEnd) / 1e3;
    r.AlarmsPerSecond = double(processes) * AlarmsPerProcess / ((lastEnd - first) / 1e6);
    munmap(crowd, sizeof(Crowd));
    return r;
}

// ---- The service ------------------------------------------------------------------------------

pid_t ShellPid;

// Starts the shell on null outputs and waits until it serves at once.
int StartShell(const std::string &root)
{
    setenv("TOLV_AUDIO", "null", 1);
    if (!benchsupport::StartShell(root, "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=60\n", &ShellPid))
        return 0;
    // The start-up sound keeps the dispatcher busy for a while: wait until an
    // alarm raised by a throwaway process is answered quickly.
    for (int i = 0; i < 100; i++) {
        pid_t probe = fork();
        if (probe == 0) {
            uint32_t answer;
            _exit(AlarmUs(&answer) < 50000 ? 0 : 1);
        }
        int status = 1;
        waitpid(probe, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return 1;
        SleepMs(100);
    }
    return 0;
}

} // namespace

int main()
{
    char pattern[] = "/tmp/tolv-bench-XXXXXX";
    std::string root = mkdtemp(pattern);
    if (!StartShell(root)) {
        fprintf(stderr, "bench_handoff: the service did not start\n");
        return 1;
    }

    benchsupport::WaitProfileSettled();
    // Crowds first: their children must load TOLV themselves.
    std::vector<CrowdResult> crowds;
    for (int processes : {1, 4, 16})
        crowds.push_back(RunCrowd(processes));

    Echoes = static_cast<Echo *>(
        mmap(nullptr, 2 * sizeof(Echo), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    StartEcho(&Echoes[0], 0);
    StartEcho(&Echoes[1], 1);
    enum { BackToBack = 5000, Isolated = 150 };
    std::vector<double> futexBack, futexHighBack, alarmBack, futexIsolated, futexHighIsolated, alarmIsolated;
    uint32_t answer, refused = 0;
    for (int i = 0; i < 200; i++) {   // warm every path
        FutexRoundTripUs(&Echoes[0]);
        FutexRoundTripUs(&Echoes[1]);
        AlarmUs(&answer);
    }
    for (int i = 0; i < BackToBack; i++) {
        futexBack.push_back(FutexRoundTripUs(&Echoes[0]));
        futexHighBack.push_back(FutexRoundTripUs(&Echoes[1]));
        alarmBack.push_back(AlarmUs(&answer));
        refused += answer != 1;
    }
    for (int i = 0; i < Isolated; i++) {
        SleepMs(30);
        futexIsolated.push_back(FutexRoundTripUs(&Echoes[0]));
        SleepMs(30);
        futexHighIsolated.push_back(FutexRoundTripUs(&Echoes[1]));
        SleepMs(30);
        alarmIsolated.push_back(AlarmUs(&answer));
        refused += answer != 1;
    }
    StopEcho(&Echoes[0]);
    StopEcho(&Echoes[1]);
    kill(ShellPid, SIGTERM);
    waitpid(ShellPid, nullptr, 0);
    std::string cleanup = "rm -rf '" + root + "'";
    if (system(cleanup.c_str()) != 0) {
    }
    if (refused)
        fprintf(stderr, "bench_handoff: %u alarms were answered 0\n", refused);

    Summary fb = Summarise(futexBack), fhb = Summarise(futexHighBack), ab = Summarise(alarmBack);
    Summary fi = Summarise(futexIsolated), fhi = Summarise(futexHighIsolated), ai = Summarise(alarmIsolated);
    printf("\n%-44s %9s %9s %9s %11s %11s\n", "one process", "p50 us", "p99 us", "max us", "p50 / futex",
           "p50 / futex*");
    auto row = [](const char *name, const Summary &x, const Summary &plain, const Summary &high, const char *goal) {
        printf("%-44s %9.1f %9.1f %9.1f %10.2fx %10.2fx %s\n", name, x.MedianUs, x.P99Us, x.MaxUs,
               x.MedianUs / plain.MedianUs, x.MedianUs / high.MedianUs, goal);
    };
    row("futex round trip, back to back", fb, fb, fhb, "");
    row("futex* round trip, back to back", fhb, fb, fhb, "");
    row("alarm 999, back to back", ab, fb, fhb, "(goal <= 1.25x)");
    row("futex round trip, 30 ms apart", fi, fi, fhi, "");
    row("futex* round trip, 30 ms apart", fhi, fi, fhi, "");
    row("alarm 999, 30 ms apart", ai, fi, fhi, "(goal <= 1.5x)");
    printf("futex*: the echo process at the dispatcher's time-critical priority\n");

    printf("\n%-10s %12s %9s %9s %11s %12s %13s %10s %15s\n", "processes", "alarms/s", "p50 us", "p99 us",
           "longest us", "longest/p50", "later/p50", "run ms", "finish spread");
    double single = crowds[0].AlarmsPerSecond;
    for (const CrowdResult &c : crowds)
        printf("%-10d %12.0f %9.1f %9.1f %11.1f %11.1fx %12.1fx %10.1f %9.1f ms (%.0f%% of run)  throughput %.0f%% of "
               "1\n",
               c.Processes, c.AlarmsPerSecond, c.Calls.MedianUs, c.Calls.P99Us, c.Calls.MaxUs,
               c.Calls.MaxUs / c.Calls.MedianUs, c.LongestLaterUs / c.Calls.MedianUs, c.RunMs, c.FinishSpreadMs,
               100.0 * c.FinishSpreadMs / c.RunMs, 100.0 * c.AlarmsPerSecond / single);
    printf("goals at 16 processes: longest call within 20x the median, throughput at least 60%% of 1 process\n"
           "later/p50: the longest call after each process's first, which loads TOLV\n");
    return 0;
}
