// SPDX-License-Identifier: MIT
// A program of someone else's that happens to define, and export (it is
// linked with -rdynamic, as programs that load plug-ins are), functions with
// the plain names of the host library's entries. It knows only the public
// header. "interposer CODE" raises CODE through tolv_alarm and prints
// "answer CODE ANSWER", and "called NAME" for each of its own functions that
// anything called.
#include <tolv/alarm.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

static void Called(const char *name)
{
    printf("called %s\n", name);
    fflush(stdout);
}

// Each answers as a failure would, so that a call that reaches it loses the alarm.
extern "C" __attribute__((visibility("default"))) uint32_t ProcessId(uint32_t *)
{
    Called("ProcessId");
    return 6;
}
extern "C" __attribute__((visibility("default"))) uint32_t ModuleLoad(char *, uint32_t, const char *, uint32_t *)
{
    Called("ModuleLoad");
    return 126;
}
extern "C" __attribute__((visibility("default"))) uint32_t MutexLock(uint32_t, int32_t)
{
    Called("MutexLock");
    return 6;
}
extern "C" __attribute__((visibility("default"))) uint32_t EventPost(uint32_t)
{
    Called("EventPost");
    return 6;
}
extern "C" __attribute__((visibility("default"))) uint32_t FileOpen(const char *, uint32_t *)
{
    Called("FileOpen");
    return 2;
}
extern "C" __attribute__((visibility("default"))) uint32_t SessionProcessSlot(uint32_t *, uint32_t *)
{
    Called("SessionProcessSlot");
    return 300;
}
extern "C" __attribute__((visibility("default"))) uint32_t WindowAlarm(uint32_t, uint32_t)
{
    Called("WindowAlarm");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    unsigned code = unsigned(strtoul(argv[1], nullptr, 10));
    printf("answer %u %u\n", code, tolv_alarm(code));
    return 0;
}
