// SPDX-License-Identifier: MIT
// A process that loads TOLV through the host loader and plays one part in a
// test, chosen by its arguments:
//   hold MS         attach, print "attached", stay MS ms, free, print "freed"
//   hook CODE...    attach, call the alarm hook for each code, print answers
//                   and whether the service or the time limit gave each
//   burst N CODE    attach, print "attached", wait for SIGUSR1, then call the
//                   hook N times with CODE, printing each answer
//   steady N        attach, raise alarm 999 through the window system 50
//                   times, print "begin", raise it N times more, print
//                   "end" and the answers that were not 1 (for a tracer)
//   start [twice|beep]  set nothing, call SYSDLLSOrd1 (once or twice), print
//                   the results, thread counts and the start's cause (and the
//                   refusing service's process), then stay until SIGTERM;
//                   with beep, after freeing TOLV sound 1500 Hz for 50 ms
//                   on the speaker ("beep RESULT TOOK-MS")
//   raise ITEM...   attach, then for each item: a code is raised through the
//                   window system's alarm call ("alarm CODE ANSWER TOOK-MS"),
//                   "wait" prints "waiting" and blocks until SIGUSR1; a
//                   program that keeps the library loaded between alarms
#include "platform/kernel/module.h"
#include "platform/speaker/speaker.h"
#include "platform/kernel/host.h"
#include "platform/window/window.h"
#include "service/report.h"
#include "record/state.h"

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const SharedServiceState *State;

// How many of the three service threads named in the shared record are
// threads of this process now (counting tasks would also count threads a
// sanitizer runtime starts).
static int CountServiceThreads(void)
{
    const uint32_t ids[] = {State->DispatcherThreadId, State->PlayerThreadId, State->NotifyWindowThreadId};
    int n = 0;
    for (uint32_t id : ids) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%u", id);
        struct stat st;
        if (id != 0 && stat(path, &st) == 0)
            n++;
    }
    return n;
}

static double NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sigdelset(&stop, SIGUSR1);

    char failName[260] = "";
    uint32_t module = 0;
    uint32_t rc = ModuleLoad(failName, sizeof failName, "TOLV", &module);
    if (rc != HostOk) {
        printf("load failed %u %s\n", rc, failName);
        return 1;
    }
    void *record = nullptr;
    ModuleQueryProc(module, "HostModuleRecord", &record);
    State = &(*reinterpret_cast<SharedSegment **>(static_cast<const ModuleRecord *>(record)->SharedData))->State;
    printf("attached\n");
    fflush(stdout);
    if (strcmp(argv[1], "hold") == 0 && argc == 3) {
        usleep(useconds_t(atoi(argv[2])) * 1000);
        ModuleFree(module);
        printf("freed\n");
        return 0;
    }
    if (strcmp(argv[1], "hook") == 0) {
        void *proc = nullptr;
        ModuleQueryProc(module, "AlarmHook", &proc);
        auto hook = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(proc);
        void *report = nullptr;
        ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &report);
        for (int i = 2; i < argc; i++) {
            double start = NowMs();
            uint32_t answer = hook(0, uint32_t(strtoul(argv[i], nullptr, 10)));
            double took = NowMs() - start;
            HandoffReport r = {};
            if (report)
                reinterpret_cast<HandoffReportProc>(report)(&r);
            printf("answer %s %u %.1f %.1f by %s\n", argv[i], answer, start, took,
                   r.LastOutcome == HandoffAnswered ? "service" : r.LastOutcome == HandoffTimedOut ? "timeout" : "none");
            fflush(stdout);
        }
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "raise") == 0) {
        for (int i = 2; i < argc; i++) {
            if (strcmp(argv[i], "wait") == 0) {
                printf("waiting\n");
                fflush(stdout);
                int signal = 0;
                sigwait(&resume, &signal);
                continue;
            }
            double start = NowMs();
            uint32_t answer = WindowAlarm(1, uint32_t(strtoul(argv[i], nullptr, 10)));
            printf("alarm %s %u %.1f\n", argv[i], answer, NowMs() - start);
            fflush(stdout);
        }
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "burst") == 0 && argc == 4) {
        sigset_t go;
        sigemptyset(&go);
        sigaddset(&go, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &go, nullptr);
        void *proc = nullptr;
        ModuleQueryProc(module, "AlarmHook", &proc);
        auto hook = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(proc);
        printf("attached\n");
        fflush(stdout);
        int signal = 0;
        sigwait(&go, &signal);
        int count = atoi(argv[2]);
        uint32_t code = uint32_t(strtoul(argv[3], nullptr, 10));
        for (int i = 0; i < count; i++) {
            double start = NowMs();
            uint32_t answer = hook(0, code);
            printf("answer %u %u %.1f %.1f\n", code, answer, start, NowMs() - start);
        }
        fflush(stdout);
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "steady") == 0 && argc == 3) {
        int count = atoi(argv[2]);
        int refused = 0;
        for (int i = 0; i < 50; i++)
            refused += WindowAlarm(WindowDesktop, 999) != 1;
        // Written with write(2) so that a tracer sees exactly where the
        // counted stretch starts and ends.
        if (write(1, "begin\n", 6) != 6)
            return 1;
        for (int i = 0; i < count; i++)
            refused += WindowAlarm(WindowDesktop, 999) != 1;
        if (write(1, "end\n", 4) != 4)
            return 1;
        printf("refused %d\n", refused);
        fflush(stdout);
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "start") == 0) {
        void *proc = nullptr;
        ModuleQueryProc(module, "SYSDLLSOrd1", &proc);
        auto start = reinterpret_cast<uint32_t (*)(void)>(proc);
        uint32_t result = start();
        void *query = nullptr;
        uint32_t cause = 99, owner = 0;
        if (ModuleQueryProc(module, "ServiceStartResult", &query) == HostOk)
            cause = reinterpret_cast<uint32_t (*)(uint32_t *)>(query)(&owner);
        printf("start %u threads %d cause %u owner %u\n", result, CountServiceThreads(), cause, owner);
        if (argc > 2 && strcmp(argv[2], "twice") == 0) {
            uint32_t dispatcher = State->DispatcherThreadId;
            result = start();
            printf("second %u new-threads %d\n", result, State->DispatcherThreadId != dispatcher);
        }
        printf("ready\n");
        fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        ModuleFree(module);
        // A thread that has ended may linger a moment in the task list.
        for (int i = 0; i < 200 && CountServiceThreads() > 0; i++)
            usleep(5000);
        printf("freed threads %d\n", CountServiceThreads());
        if (argc > 2 && strcmp(argv[2], "beep") == 0) {
            double began = NowMs();
            uint32_t beep = SpeakerBeep(1500, 50);
            printf("beep %u %.1f\n", beep, NowMs() - began);
        }
        return 0;
    }
    return 2;
}
