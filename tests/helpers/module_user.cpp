// SPDX-License-Identifier: MIT
// Loads the test module "testmod" as a second process of the session.
//   module_user hold [VALUE]  loads, stores VALUE in the shared data when given,
//                             prints "ready attach=A value=V", then waits for
//                             SIGTERM, whose handler ends the process with exit().
//   module_user exit          loads, prints the same line and returns from main
//                             without freeing the module.
#include "platform/kernel/module.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

struct TestModShared {
    uint32_t Magic;
    uint32_t Layout;
    std::atomic<uint32_t> AttachCount;
    std::atomic<uint32_t> Value;
};
typedef TestModShared *(*SharedDataProc)(void);

static void OnTerm(int) { exit(0); }   // deliberately exit() from the handler: what a daemon's handler does

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    char failName[260];
    uint32_t module = 0;
    if (ModuleLoad(failName, sizeof failName, "testmod", &module) != HostOk) {
        printf("load failed %s\n", failName);
        return 1;
    }
    void *proc = nullptr;
    ModuleQueryProc(module, "TestModSharedData", &proc);
    TestModShared *shared = reinterpret_cast<SharedDataProc>(proc)();
    if (strcmp(argv[1], "hold") == 0 && argc > 2)
        shared->Value = uint32_t(strtoul(argv[2], nullptr, 10));
    // The handler is in place before "ready": the test may signal at once.
    signal(SIGTERM, OnTerm);
    printf("ready attach=%u value=%u\n", shared->AttachCount.load(), shared->Value.load());
    fflush(stdout);
    if (strcmp(argv[1], "exit") == 0)
        return 0;
    for (;;)
        pause();
}
