// A process that loads TOLV through the host loader and plays one part in a
// test, chosen by its arguments:
//   hold MS         attach, print "attached", stay MS ms, free, print "freed"
//   hook CODE...    attach, call the alarm hook for each code, print answers
//   start [twice]   set nothing, call SYSDLLSOrd1 (once or twice), print the
//                   results and thread counts, then stay until SIGTERM
#include "platform/module.h"
#include "platform/host.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int CountThreads(void)
{
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            n++;
    if (d)
        closedir(d);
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
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    char failName[260] = "";
    uint32_t module = 0;
    uint32_t rc = ModuleLoad(failName, sizeof failName, "TOLV", &module);
    if (rc != HostOk) {
        printf("load failed %u %s\n", rc, failName);
        return 1;
    }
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
        for (int i = 2; i < argc; i++) {
            double start = NowMs();
            uint32_t answer = hook(0, uint32_t(strtoul(argv[i], nullptr, 10)));
            printf("answer %s %u %.1f %.1f\n", argv[i], answer, start, NowMs() - start);
            fflush(stdout);
        }
        ModuleFree(module);
        return 0;
    }
    if (strcmp(argv[1], "start") == 0) {
        void *proc = nullptr;
        ModuleQueryProc(module, "SYSDLLSOrd1", &proc);
        auto start = reinterpret_cast<uint32_t (*)(void)>(proc);
        int before = CountThreads();
        uint32_t result = start();
        printf("start %u threads %d\n", result, CountThreads() - before);
        if (argc > 2 && strcmp(argv[2], "twice") == 0) {
            before = CountThreads();
            result = start();
            printf("second %u threads %d\n", result, CountThreads() - before);
        }
        printf("ready\n");
        fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        ModuleFree(module);
        // A thread that has ended may linger a moment in the task list.
        for (int i = 0; i < 200 && CountThreads() > 1; i++)
            usleep(5000);
        printf("freed threads %d\n", CountThreads());
        return 0;
    }
    return 2;
}
