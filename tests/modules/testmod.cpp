// SPDX-License-Identifier: MIT
// A small module for the loader and window-system tests: a module record with
// a shared data segment and an init/term routine that count and log what
// they do, and alarm hook procedures that log their call and take or pass.
// The log (one line per event, appended with one write) goes to the file
// named by TESTMOD_LOG when it is set.
#include "platform/kernel/module.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#define TESTMOD_API extern "C" __attribute__((visibility("default")))

struct TestModShared {
    uint32_t Magic;                      // TestModMagic in the initial image
    uint32_t Layout;                     // TestModLayout: the loader compares the two
    std::atomic<uint32_t> AttachCount;   // processes attached
    std::atomic<uint32_t> Value;         // 7 in the initial image; tests write it
};
enum : uint32_t { TestModMagic = 0x5445534D, TestModLayout = 1, TestModInitialValue = 7 };

static TestModShared *Shared;
static const TestModShared InitialImage = {TestModMagic, TestModLayout, {0}, {TestModInitialValue}};
static uint32_t InitCalls, TermCalls, InitHandle;

static void LogLine(const char *format, unsigned a, unsigned b, unsigned c, unsigned d)
{
    const char *path = getenv("TESTMOD_LOG");
    if (!path)
        return;
    char line[160];
    int n = snprintf(line, sizeof line, format, a, b, c, d);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line, size_t(n)) != n) {
    }
    close(fd);
}

static unsigned ThreadId(void) { return unsigned(syscall(SYS_gettid)); }

static uint32_t TestModInitTerm(uint32_t module, uint32_t flag)
{
    if (flag == 0) {
        if (getenv("TESTMOD_REFUSE"))
            return 0;
        InitCalls++;
        InitHandle = module;
        Shared->AttachCount++;
        LogLine("init %u %u %u %u\n", unsigned(getpid()), ThreadId(), Shared->AttachCount.load(), 0);
    } else {
        TermCalls++;
        Shared->AttachCount--;
        LogLine("term %u %u %u %u\n", unsigned(getpid()), ThreadId(), Shared->AttachCount.load(), 0);
    }
    return 1;
}

TESTMOD_API const ModuleRecord HostModuleRecord = {
    ModuleRecordMagic, ModuleRecordVersion, TestModInitTerm, reinterpret_cast<void **>(&Shared),
    &InitialImage,     sizeof(TestModShared),
};

TESTMOD_API TestModShared *TestModSharedData(void) { return Shared; }
TESTMOD_API uint32_t TestModInitCalls(void) { return InitCalls; }
TESTMOD_API uint32_t TestModTermCalls(void) { return TermCalls; }
TESTMOD_API uint32_t TestModInitHandle(void) { return InitHandle; }

// Hooks: "hook NAME pid tid code anchor" then the answer. A hook logs the
// number of inits this process saw, so a test can tell init ran first.
TESTMOD_API uint32_t HookTake(uint32_t anchor, uint32_t alarmCode)
{
    LogLine("take %u %u %u %u\n", unsigned(getpid()), ThreadId(), alarmCode, InitCalls);
    (void)anchor;
    return 1;
}

TESTMOD_API uint32_t HookPass(uint32_t anchor, uint32_t alarmCode)
{
    LogLine("pass %u %u %u %u\n", unsigned(getpid()), ThreadId(), alarmCode, InitCalls);
    (void)anchor;
    return 0;
}

// Takes at once without logging: what the benchmark measures.
TESTMOD_API uint32_t HookFast(uint32_t anchor, uint32_t alarmCode)
{
    (void)anchor, (void)alarmCode;
    return 1;
}
