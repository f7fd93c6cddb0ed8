// SPDX-License-Identifier: MIT
// Installs alarm hooks from the test module "testmod", as the installing
// process of the window-system tests.
//   window_hooker PROC...   installs each named procedure (oldest first),
//                           prints "ready", then waits. SIGUSR1 releases the
//                           hooks and prints "released"; SIGTERM exits.
#include "platform/kernel/module.h"
#include "platform/window/window.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static volatile sig_atomic_t ReleaseAsked, ExitAsked;
static void OnRelease(int) { ReleaseAsked = 1; }
static void OnExit(int) { ExitAsked = 1; }

int main(int argc, char **argv)
{
    signal(SIGUSR1, OnRelease);
    signal(SIGTERM, OnExit);
    char failName[260];
    uint32_t module = 0;
    if (ModuleLoad(failName, sizeof failName, "testmod", &module) != HostOk) {
        printf("load failed %s\n", failName);
        return 1;
    }
    uint32_t anchor = WindowInitialize(0);
    AlarmHookProc procs[16] = {};
    int count = 0;
    for (int i = 1; i < argc && count < 16; i++) {
        void *proc = nullptr;
        if (ModuleQueryProc(module, argv[i], &proc) != HostOk ||
            !WindowHookInstall(anchor, 0, HookKindAlarm, reinterpret_cast<AlarmHookProc>(proc), module)) {
            printf("install failed %s\n", argv[i]);
            return 1;
        }
        procs[count++] = reinterpret_cast<AlarmHookProc>(proc);
    }
    printf("ready\n");
    fflush(stdout);
    while (!ExitAsked) {
        if (ReleaseAsked) {
            ReleaseAsked = 0;
            for (int i = 0; i < count; i++)
                WindowHookRelease(anchor, 0, HookKindAlarm, procs[i], module);
            printf("released\n");
            fflush(stdout);
        }
        usleep(5000);
    }
    return 0;
}
