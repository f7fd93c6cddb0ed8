// SPDX-License-Identifier: MIT
// A peer process for the kernel object tests: it performs one command with
// the host services, prints what it got on stdout (one line, flushed), and
// then, for commands that hold something, holds it until it is killed, so a
// test can kill it at a chosen point.
//
//   wait EVENT TIMEOUTMS   opens EVENT, prints "waiting", waits, prints "wait=RC MS"
//   post EVENT             opens EVENT, posts, prints "post=RC", exits
//   open EVENT|MUTEX KIND  opens (KIND event or mutex), prints "open=RC", holds
//   close EVENT            opens and closes twice, prints "close=RC RC"
//   lock MUTEX             opens, locks, prints "lock=RC", holds
//   fill                   creates events until the table is full, prints
//                          "fill=N FIRST", holds
#include "platform/kernel/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

static int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds whatever was taken until the process is killed.
static int Hold()
{
    for (;;)
        pause();
}

static uint32_t Number(const char *text) { return uint32_t(strtoul(text, nullptr, 0)); }

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    const char *command = argv[1];
    if (strcmp(command, "wait") == 0 && argc == 4) {
        uint32_t event = Number(argv[2]);
        uint32_t rc = EventOpen(event);
        printf("waiting\n");
        int64_t start = NowMs();
        if (rc == HostOk)
            rc = EventWait(event, int32_t(strtol(argv[3], nullptr, 0)));
        printf("wait=%u %lld\n", rc, (long long)(NowMs() - start));
        return 0;
    }
    if (strcmp(command, "post") == 0 && argc == 3) {
        uint32_t event = Number(argv[2]);
        uint32_t rc = EventOpen(event);
        if (rc == HostOk)
            rc = EventPost(event);
        printf("post=%u\n", rc);
        return 0;
    }
    if (strcmp(command, "open") == 0 && argc == 4) {
        uint32_t handle = Number(argv[2]);
        uint32_t rc = strcmp(argv[3], "mutex") == 0 ? MutexOpen(handle) : EventOpen(handle);
        printf("open=%u\n", rc);
        return Hold();
    }
    if (strcmp(command, "close") == 0 && argc == 3) {
        uint32_t event = Number(argv[2]);
        uint32_t rc = EventOpen(event);
        uint32_t first = rc == HostOk ? EventClose(event) : rc;
        uint32_t second = EventClose(event);
        printf("close=%u %u\n", first, second);
        return 0;
    }
    if (strcmp(command, "lock") == 0 && argc == 3) {
        uint32_t mutex = Number(argv[2]);
        uint32_t rc = MutexOpen(mutex);
        if (rc == HostOk)
            rc = MutexLock(mutex, -1);
        printf("lock=%u\n", rc);
        return Hold();
    }
    if (strcmp(command, "fill") == 0) {
        uint32_t count = 0, first = 0, event;
        while (EventCreate(&event, SemaphoreShared, 0) == HostOk) {
            if (count++ == 0)
                first = event;
        }
        printf("fill=%u %u\n", count, first);
        return Hold();
    }
    fprintf(stderr, "kernel_peer: unknown command\n");
    return 2;
}
