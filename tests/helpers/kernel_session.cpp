// SPDX-License-Identifier: MIT
// A peer process for the session tests: it performs one command with the
// session services, prints what it got on stdout (one line, flushed), and
// then holds what it took until it is killed, so a test can kill it at a
// chosen point.
//
//   map NAME SIZE BYTE     maps, prints "fresh=F", fills the segment with BYTE, holds
//   slot                   prints "slot=S gen=G", holds
#include "platform/kernel/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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
    if (strcmp(command, "map") == 0 && argc == 5) {
        void *address;
        uint32_t segment, fresh;
        uint32_t rc = SegmentMap(argv[2], Number(argv[3]), nullptr, &address, &segment, &fresh);
        if (rc != HostOk) {
            printf("map=%u %s\n", rc, SessionLastError());
            return 1;
        }
        memset(address, int(Number(argv[4])), Number(argv[3]));
        printf("fresh=%u\n", fresh);
        return Hold();
    }
    if (strcmp(command, "slot") == 0) {
        uint32_t slot, generation;
        uint32_t rc = SessionProcessSlot(&slot, &generation);
        if (rc != HostOk) {
            printf("slot=error %u %s\n", rc, SessionLastError());
            return 1;
        }
        printf("slot=%u gen=%u\n", slot, generation);
        return Hold();
    }
    fprintf(stderr, "kernel_session: unknown command\n");
    return 2;
}
