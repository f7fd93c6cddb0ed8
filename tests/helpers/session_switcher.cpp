// SPDX-License-Identifier: MIT
// One program that moves from session to session, as a program started in
// one desktop session and used in the next would: for each line "DIR CODE"
// on standard input it sets TOLV_RUNTIME_DIR to DIR, raises CODE through the
// window system's alarm call and prints
//   "answer DIR ANSWER OUTCOME SERVICE-PID DESCRIPTORS"
// with the hand-over's outcome (service, timeout, none), the service process
// the hook reached, and how many descriptors the program holds afterwards.
#include "platform/kernel/module.h"
#include "platform/window/window.h"
#include "service/report.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int OpenDescriptors(void)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        count++;
    if (dir != nullptr)
        closedir(dir);
    return count - 3;   // ".", ".." and the directory's own
}

int main()
{
    char line[4200];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char dir[4096];
        unsigned code = 0;
        if (sscanf(line, "%4095s %u", dir, &code) != 2)
            continue;
        setenv("TOLV_RUNTIME_DIR", dir, 1);
        uint32_t answer = WindowAlarm(WindowDesktop, code);
        HandoffReport report = {};
        uint32_t module = 0;
        void *proc = nullptr;
        if (ModuleQueryHandle("TOLV", &module) == HostOk && ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) == HostOk)
            reinterpret_cast<HandoffReportProc>(proc)(&report);
        const char *outcome = report.LastOutcome == HandoffAnswered   ? "service"
                              : report.LastOutcome == HandoffTimedOut ? "timeout"
                                                                      : "none";
        printf("answer %s %u %s %u %d\n", dir, answer, outcome, report.ServiceProcessId, OpenDescriptors());
        fflush(stdout);
    }
    return 0;
}
