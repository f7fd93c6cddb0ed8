// SPDX-License-Identifier: MIT
// Small services every file of the media control library uses: the
// monotonic clock, worker threads with an ordinary stack, and the file-I/O
// library's element entries, resolved at the first need.
#include "platform/mdm/internal.h"
#include "platform/kernel/module.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <time.h>

MmioEntries Mmio;
static std::mutex MmioLock;   // guards the resolution; the entries never change once set
static std::atomic<uint32_t> MmioResolved;

int64_t MonotonicNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(uint32_t ms)
{
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t StartWorker(void *(*proc)(void *), void *arg, uint32_t detached)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return MdmErrorResources;
    pthread_attr_setstacksize(&attributes, MdmWorkStackBytes);
    if (detached)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, proc, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return MdmErrorResources;
    if (!detached)
        pthread_join(thread, nullptr);
    return MdmOk;
}

static void *ResolveMmioRun(void *)
{
    char failName[260] = "";
    uint32_t module = 0;
    if (ModuleLoad(failName, sizeof failName, "MMIO", &module) != HostOk)
        return nullptr;
    MmioEntries e = {};
    if (ModuleQueryProc(module, "MmioElementFormat", reinterpret_cast<void **>(&e.Format)) == HostOk &&
        ModuleQueryProc(module, "MmioElementRewind", reinterpret_cast<void **>(&e.Rewind)) == HostOk &&
        ModuleQueryProc(module, "MmioElementRead", reinterpret_cast<void **>(&e.Read)) == HostOk) {
        Mmio = e;
        MmioResolved.store(1);
        return nullptr;   // the module stays loaded for the life of the process
    }
    ModuleFree(module);
    return nullptr;
}

uint32_t HaveMmio(void)
{
    if (MmioResolved.load())
        return 1;
    std::lock_guard<std::mutex> guard(MmioLock);
    if (!MmioResolved.load())
        StartWorker(ResolveMmioRun, nullptr, 0);
    return MmioResolved.load();
}

int64_t PaceBehindNs(const PaceClock *clock)
{
    if (clock->StartNs == 0)
        return 0;
    int64_t dueNs = clock->StartNs + int64_t(clock->Written * 1000000000 / clock->RateHz);
    int64_t leftNs = dueNs - MonotonicNs();
    return leftNs > 0 ? leftNs : 0;
}

void PaceWrote(PaceClock *clock, uint32_t frames)
{
    if (clock->StartNs == 0)
        clock->StartNs = MonotonicNs();
    clock->Written += frames;
}

void PaceReset(PaceClock *clock)
{
    clock->StartNs = 0;
    clock->Written = 0;
}
