// SPDX-License-Identifier: MIT
// A program that raises alarms on both sides of a fork, as a program that
// forks a worker does:
//   fork_raiser FIRST CHILD PARENT STAY_MS
// raises FIRST, forks; the child raises CHILD, says so and stays STAY_MS
// before it exits; once the child has raised, the parent raises PARENT.
// Each raise prints "WHO CODE ANSWER TOOK-MS PID"; the parent then waits
// for the child and prints "done".
#include "platform/window/window.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static double NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

static void Raise(const char *who, uint32_t code)
{
    double start = NowMs();
    uint32_t answer = WindowAlarm(WindowDesktop, code);
    printf("%s %u %u %.1f %ld\n", who, code, answer, NowMs() - start, long(getpid()));
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    uint32_t first = uint32_t(strtoul(argv[1], nullptr, 10)), inChild = uint32_t(strtoul(argv[2], nullptr, 10)),
             inParent = uint32_t(strtoul(argv[3], nullptr, 10));
    int stayMs = atoi(argv[4]);
    Raise("before", first);
    int raised[2];
    if (pipe(raised) != 0)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        close(raised[0]);
        Raise("child", inChild);
        if (write(raised[1], "r", 1) != 1)
            _exit(1);
        usleep(useconds_t(stayMs) * 1000);
        _exit(0);
    }
    close(raised[1]);
    char byte;
    if (read(raised[0], &byte, 1) != 1)
        return 1;
    Raise("parent", inParent);
    waitpid(child, nullptr, 0);
    printf("done\n");
    return 0;
}
