// SPDX-License-Identifier: MIT
// Helpers that every command file of the tolv program shares: reading an
// alarm code and telling whether the session can be used.
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "tools/commands.h"
#include "tools/tool.h"

#include <cstdio>
#include <cstring>

// ---- Alarm codes ------------------------------------------------------------------

struct CodeName {
    const char *Name;
    uint32_t Code;
};

static const CodeName CodeNames[] = {
    {"warning", 0},       {"note", 1},           {"error", 2},
    {"startup", 7},       {"clear-error", 998},  {"reload-volume", 999},
};

// Reads a whole decimal number 0..max; 1 on success.
static int ParseNumber(const char *text, uint64_t max, uint64_t *value)
{
    if (*text == '\0')
        return 0;
    uint64_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + uint64_t(*p - '0');
        if (n > max)
            return 0;
    }
    *value = n;
    return 1;
}

int ParseAlarmCode(const char *text, uint32_t *code)
{
    for (const CodeName &n : CodeNames)
        if (strcmp(text, n.Name) == 0) {
            *code = n.Code;
            return 1;
        }
    uint64_t value = 0;
    if (strncmp(text, "reload:", 7) == 0) {
        if (!ParseNumber(text + 7, 12, &value))
            return 0;
        *code = uint32_t(1000 + value);
        return 1;
    }
    if (!ParseNumber(text, 0xFFFFFFFFull, &value))
        return 0;
    *code = uint32_t(value);
    return 1;
}

const char *SessionProblem(void)
{
    static char text[700];
    char runtime[512];
    uint32_t rc = SessionRuntimeDir(runtime, sizeof runtime);
    if (rc == HostOk)
        return nullptr;
    snprintf(text, sizeof text, "the session directory cannot be used: %s",
             rc == HostErrorSession && SessionLastError()[0] ? SessionLastError() : HostResultText(rc));
    return text;
}

// The hook's account of this thread's handoffs, when the window system has
// TOLV loaded here for its hook; 0 when it has not (no hook was called).
int QueryHandoff(HandoffReport *report)
{
    memset(report, 0, sizeof *report);
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("TOLV", &module) != HostOk ||
        ModuleQueryProc(module, HANDOFF_REPORT_ENTRY, &proc) != HostOk)
        return 0;
    reinterpret_cast<HandoffReportProc>(proc)(report);
    return 1;
}

const char *ServiceLayoutProblem(void)
{
    static char text[400];
    uint32_t running = 0, own = 0;
    if (!ModuleLayoutMismatch("TOLV", &running, &own))
        return nullptr;
    if (running != 0)
        snprintf(text, sizeof text,
                 "the running service is version %u, this program has %u: restart it "
                 "('systemctl --user restart tolv', or stop the running 'tolv shell' and start it again)",
                 running, own);
    else
        snprintf(text, sizeof text,
                 "the running service has a shared record this program does not know (it has version %u): "
                 "restart it ('systemctl --user restart tolv', or stop the running 'tolv shell' and start it again)",
                 own);
    return text;
}

// ---- Commands of the tools module -------------------------------------------------

static const char *const ToolsCommands[] = {"shell", "init",   "doctor", "entry", "setting",
                                             "error", "system", "tune",   "bell"};

int IsToolsCommand(const char *command)
{
    for (const char *c : ToolsCommands)
        if (strcmp(command, c) == 0)
            return 1;
    return 0;
}
