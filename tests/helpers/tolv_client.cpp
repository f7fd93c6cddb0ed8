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
//   forks N HOW CODE EVERY  attach, raise CODE, then N times start a child
//                   by HOW (exit, _exit, exec, daemon, spawn); every
//                   EVERY-th child raises CODE itself before it ends (exec
//                   and spawn children are this helper's "raise CODE");
//                   once all are gone, raise CODE again and print
//                   "children N answered K" and "parent CODE ANSWER TOOK-MS";
//                   the program ends with exit(), its modules still loaded
//   hammer MS CODE  attach, print "hammering", raise CODE through the window
//                   system again and again for MS ms, then print "hammered
//                   CALLS answered-1 ONES by-service N longest MS"
//   threads N CODE  attach, then N threads raise CODE, CODE+1, ... at once
//                   through the window system ("alarm CODE ANSWER TOOK-MS")
//   start restart   as start, then free TOLV (the service stops), load it
//                   again and start once more: "restart RESULT TOOK-MS at NS"
//                   (NS: the second start's monotonic time)
//   start forks N   as start, then (before "ready") N children each raise
//                   999 and end with exit(): "forked N answered K longest MS"
#include "platform/kernel/module.h"
#include "platform/speaker/speaker.h"
#include "platform/kernel/host.h"
#include "platform/window/window.h"
#include "service/report.h"
#include "record/state.h"

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char **environ;

// The threads mode: every thread raises once the last has started.
static pthread_barrier_t ThreadsReady;
struct ThreadAlarm {
    uint32_t Code, Answer;
    double TookMs;
};

static void *RaiseOnThread(void *argument)
{
    ThreadAlarm *alarm = static_cast<ThreadAlarm *>(argument);
    pthread_barrier_wait(&ThreadsReady);
    double start = NowMs();
    alarm->Answer = WindowAlarm(WindowDesktop, alarm->Code);
    alarm->TookMs = NowMs() - start;
    return nullptr;
}

static int RunThreads(int count, uint32_t code)
{
    if (count < 1 || count > 64)
        return 2;
    pthread_t threads[64];
    ThreadAlarm alarms[64] = {};
    pthread_barrier_init(&ThreadsReady, nullptr, unsigned(count));
    for (int i = 0; i < count; i++) {
        alarms[i].Code = code + uint32_t(i);
        pthread_create(&threads[i], nullptr, RaiseOnThread, &alarms[i]);
    }
    for (int i = 0; i < count; i++)
        pthread_join(threads[i], nullptr);
    for (int i = 0; i < count; i++)
        printf("alarm %u %u %.1f\n", alarms[i].Code, alarms[i].Answer, alarms[i].TookMs);
    fflush(stdout);
    return 0;
}

// Starts one child of the `forks` mode; it reports its answer (a byte '0'
// or '1', or nothing when it raised none) on `report`, which every
// descendant holds open until it ends, so the parent's read sees the end of
// the pipe only when all are gone.
static void StartChild(const char *how, uint32_t code, int raises, int report, const char *self)
{
    char codeText[16];
    snprintf(codeText, sizeof codeText, "%u", code);
    char *const execArgs[] = {const_cast<char *>(self), const_cast<char *>("raise"), codeText, nullptr};
    if (strcmp(how, "spawn") == 0) {
        pid_t pid;
        if (posix_spawn(&pid, self, nullptr, nullptr, execArgs, environ) == 0)
            waitpid(pid, nullptr, 0);
        return;
    }
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        return;
    }
    if (strcmp(how, "daemon") == 0 && daemon(1, 1) != 0)
        _exit(1);
    if (strcmp(how, "exec") == 0) {
        if (raises)
            execv(self, execArgs);
        _exit(0);
    }
    if (raises) {
        char answer = WindowAlarm(WindowDesktop, code) ? '1' : '0';
        if (write(report, &answer, 1) != 1)
            _exit(1);
    }
    if (strcmp(how, "_exit") == 0)
        _exit(0);
    exit(0);
}

static int RunForks(int count, const char *how, uint32_t code, int every, const char *self)
{
    printf("first %u\n", WindowAlarm(WindowDesktop, code));
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    for (int i = 0; i < count; i++)
        StartChild(how, code, every > 0 && i % every == 0, fds[1], self);
    close(fds[1]);
    int answered = 0;
    char byte;
    while (read(fds[0], &byte, 1) == 1)
        answered += byte == '1';
    close(fds[0]);
    double start = NowMs();
    uint32_t answer = WindowAlarm(WindowDesktop, code);
    printf("children %d answered %d\nparent %u %u %.1f\n", count, answered, code, answer, NowMs() - start);
    fflush(stdout);
    exit(0);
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
                   r.LastOutcome == HandoffAnswered  ? "service"
                   : r.LastOutcome == HandoffTimedOut ? "timeout"
                   : r.LastOutcome == HandoffBusy     ? "busy"
                                                      : "none");
            fflush(stdout);
        }
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "hammer") == 0 && argc == 4) {
        double end = NowMs() + atof(argv[2]), longest = 0;
        uint32_t code = uint32_t(strtoul(argv[3], nullptr, 10));
        int calls = 0, ones = 0, byService = 0;
        void *report = nullptr;
        ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &report);
        printf("hammering\n");
        fflush(stdout);
        while (NowMs() < end) {
            double start = NowMs();
            ones += WindowAlarm(WindowDesktop, code) == 1;
            double took = NowMs() - start;
            longest = took > longest ? took : longest;
            calls++;
            HandoffReport r = {};
            if (report)
                reinterpret_cast<HandoffReportProc>(report)(&r);
            byService += r.LastOutcome == HandoffAnswered;
        }
        printf("hammered %d answered-1 %d by-service %d longest %.1f\n", calls, ones, byService, longest);
        fflush(stdout);
        return 0;
    }
    if (strcmp(argv[1], "threads") == 0 && argc == 4)
        return RunThreads(atoi(argv[2]), uint32_t(strtoul(argv[3], nullptr, 10)));
    if (strcmp(argv[1], "forks") == 0 && argc == 6)
        return RunForks(atoi(argv[2]), argv[3], uint32_t(strtoul(argv[4], nullptr, 10)), atoi(argv[5]), argv[0]);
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
        if (argc > 2 && strcmp(argv[2], "restart") == 0) {
            // The stop must cut nothing of the start-up sound: wait until
            // the log: speaker has it (without raising anything, so the
            // second life's first request number is the first life's last).
            const char *speaker = getenv("TOLV_SPEAKER");
            struct stat st;
            for (int i = 0; i < 500 && speaker && strncmp(speaker, "log:", 4) == 0 &&
                            (stat(speaker + 4, &st) != 0 || st.st_size == 0);
                 i++)
                usleep(10000);
            usleep(100000);   // the tune's one note has ended by then
            ModuleFree(module);
            for (int i = 0; i < 200 && CountServiceThreads() > 0; i++)
                usleep(5000);
            if (ModuleLoad(failName, sizeof failName, "TOLV", &module) != HostOk)
                return 1;
            ModuleQueryProc(module, "HostModuleRecord", &record);
            State = &(*reinterpret_cast<SharedSegment **>(static_cast<const ModuleRecord *>(record)->SharedData))
                         ->State;
            ModuleQueryProc(module, "SYSDLLSOrd1", &proc);
            start = reinterpret_cast<uint32_t (*)(void)>(proc);
            double began = NowMs();
            result = start();
            printf("restart %u %.1f at %.0f\n", result, NowMs() - began, began * 1e6);
        }
        if (argc > 3 && strcmp(argv[2], "forks") == 0) {
            int count = atoi(argv[3]), answered = 0;
            double longest = 0;
            fflush(stdout);
            for (int i = 0; i < count; i++) {
                int fds[2];
                if (pipe(fds) != 0)
                    break;
                pid_t pid = fork();
                if (pid == 0) {
                    char answer = WindowAlarm(WindowDesktop, 999) ? '1' : '0';
                    if (write(fds[1], &answer, 1) != 1)
                        _exit(1);
                    exit(0);
                }
                close(fds[1]);
                char byte = 0;
                if (read(fds[0], &byte, 1) == 1)
                    answered += byte == '1';
                // From the child's answer to its end: its exit alone.
                double began = NowMs();
                waitpid(pid, nullptr, 0);
                double took = NowMs() - began;
                longest = took > longest ? took : longest;
                close(fds[0]);
            }
            printf("forked %d answered %d longest %.1f\n", count, answered, longest);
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
