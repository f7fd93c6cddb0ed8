// SPDX-License-Identifier: MIT
// The alarm call and the system-wide hooks. A hook is recorded in the window
// segment as its module's name and the procedure's exported name, with the
// installer's process; the raising process loads the module when it lacks
// it (so the module's init routine runs there), finds the procedure by name
// in its own copy, calls it on the raising thread, and frees such a module
// again once no installed hook names it. Processes meet by those names, not
// by a file: a module replaced on disk while the installer runs (an
// upgrade), or another copy of it on the raiser's search path, still takes
// the raiser's alarms; whether the copies can work together is the module's
// to say (TOLV's shared record carries a layout version). When no hook takes an alarm, codes 0, 1 and 2 sound the window
// system's own tone from the system values.
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/module_internal.h"
#include "platform/speaker/speaker.h"
#include "platform/window/window.h"
#include "platform/window/window_segment.h"

#include <pthread.h>
#include <string.h>

enum : uint32_t { HookModuleSlotCount = HookSlotCount };

// Modules this process loaded only to call hooks, each holding one reference.
// Guarded by HookModuleMutex.
struct HookModule {
    char Name[WindowNameBytes];   // "" = free
    uint32_t Module;
};
static pthread_mutex_t HookModuleMutex = PTHREAD_MUTEX_INITIALIZER;
static HookModule HookModules[HookModuleSlotCount];

// The module of `proc` and the name it exports it by. Truth value.
static uint32_t DescribeProc(AlarmHookProc proc, uint32_t module, char *name, char *procName)
{
    uint32_t found = 0;
    if (!proc || ModuleQueryByAddress(reinterpret_cast<const void *>(proc), &found, name, WindowNameBytes) != HostOk)
        return 0;
    // A handle that is not the procedure's own module is a caller's mistake.
    if (module != 0 && module != found)
        return 0;
    return ModuleQueryProcName(found, reinterpret_cast<const void *>(proc), procName, WindowNameBytes) == HostOk;
}

static uint32_t HookMatches(const HookEntry *h, uint32_t kind, uint32_t queue, const char *name, const char *procName)
{
    return h->InUse && h->Kind == kind && h->Queue == queue && strcmp(h->ProcName, procName) == 0 &&
           strcmp(h->ModuleName, name) == 0;
}

// Only system-wide alarm hooks exist here: kind 22 with queue 0.
HOST_API uint32_t WindowHookInstall(uint32_t anchor, uint32_t queue, uint32_t kind, AlarmHookProc proc,
                                    uint32_t module)
{
    char name[WindowNameBytes], procName[WindowNameBytes];
    uint32_t slot, generation;
    if (kind != HookKindAlarm || queue != 0 || !WindowAnchorIsOurs(anchor) ||
        !DescribeProc(proc, module, name, procName) || !WindowThisProcess(&slot, &generation))
        return 0;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    uint32_t installed = 0;
    WindowSegmentLock(s);
    int target = -1;
    for (uint32_t i = 0; i < HookSlotCount; i++) {
        HookEntry *h = &s->Hooks[i];
        if (HookMatches(h, kind, queue, name, procName) && h->InstallerSlot == slot &&
            h->InstallerGeneration == generation) {
            target = int(i);   // installing again only makes it the newest
            break;
        }
        if (target < 0 && (!h->InUse || !WindowProcessAlive(h->InstallerSlot, h->InstallerGeneration)))
            target = int(i);
    }
    if (target >= 0) {
        HookEntry *h = &s->Hooks[target];
        memset(h, 0, sizeof *h);
        h->Kind = kind;
        h->Queue = queue;
        h->InstallerSlot = slot;
        h->InstallerGeneration = generation;
        ProcessId(&h->InstallerProcessId);
        h->Sequence = s->HookSequenceNext++;
        memcpy(h->ProcName, procName, sizeof h->ProcName);
        memcpy(h->ModuleName, name, sizeof h->ModuleName);
        h->InUse = 1;
        installed = 1;
    }
    WindowSegmentUnlock(s);
    return installed;
}

HOST_API uint32_t WindowHookRelease(uint32_t anchor, uint32_t queue, uint32_t kind, AlarmHookProc proc,
                                    uint32_t module)
{
    char name[WindowNameBytes], procName[WindowNameBytes];
    uint32_t slot, generation;
    if (kind != HookKindAlarm || queue != 0 || !WindowAnchorIsOurs(anchor) ||
        !DescribeProc(proc, module, name, procName) || !WindowThisProcess(&slot, &generation))
        return 0;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    uint32_t released = 0;
    WindowSegmentLock(s);
    for (uint32_t i = 0; i < HookSlotCount; i++) {
        HookEntry *h = &s->Hooks[i];
        if (HookMatches(h, kind, queue, name, procName) && h->InstallerSlot == slot &&
            h->InstallerGeneration == generation) {
            h->InUse = 0;
            released = 1;
        }
    }
    WindowSegmentUnlock(s);
    return released;
}

HOST_API uint32_t WindowAlarmHookOwner(char *moduleName, uint32_t nameSizeBytes, uint32_t *processId)
{
    *processId = 0;
    if (nameSizeBytes)
        moduleName[0] = 0;
    WindowSegment *s = WindowSegmentGet();
    if (!s)
        return 0;
    const HookEntry *newest = nullptr;
    WindowSegmentLock(s);
    for (uint32_t i = 0; i < HookSlotCount; i++) {
        const HookEntry *h = &s->Hooks[i];
        if (h->InUse && h->Kind == HookKindAlarm && WindowProcessAlive(h->InstallerSlot, h->InstallerGeneration) &&
            (!newest || h->Sequence > newest->Sequence))
            newest = h;
    }
    if (newest) {
        *processId = newest->InstallerProcessId;
        if (nameSizeBytes) {
            size_t length = strnlen(newest->ModuleName, WindowNameBytes);
            if (length >= nameSizeBytes)
                length = nameSizeBytes - 1;
            memcpy(moduleName, newest->ModuleName, length);
            moduleName[length] = 0;
        }
    }
    WindowSegmentUnlock(s);
    return newest != nullptr;
}

// Copies the live alarm hooks, newest first, into `out`; drops those of dead
// installers on the way. Returns how many were copied.
static uint32_t SnapshotAlarmHooks(WindowSegment *s, HookEntry *out)
{
    uint32_t count = 0;
    WindowSegmentLock(s);
    for (uint32_t i = 0; i < HookSlotCount; i++) {
        HookEntry *h = &s->Hooks[i];
        if (!h->InUse || h->Kind != HookKindAlarm)
            continue;
        if (!WindowProcessAlive(h->InstallerSlot, h->InstallerGeneration)) {
            h->InUse = 0;
            continue;
        }
        out[count] = *h;
        out[count].ModuleName[WindowNameBytes - 1] = 0;
        out[count].ProcName[WindowNameBytes - 1] = 0;
        count++;
    }
    WindowSegmentUnlock(s);
    for (uint32_t i = 1; i < count; i++)   // insertion sort: a handful of hooks
        for (uint32_t j = i; j > 0 && out[j].Sequence > out[j - 1].Sequence; j--) {
            HookEntry t = out[j];
            out[j] = out[j - 1];
            out[j - 1] = t;
        }
    return count;
}

// Frees every module loaded only for hooks that no installed hook names any
// more. Its term routine runs here, as its init did.
static void FreeUnneededHookModules(const HookEntry *hooks, uint32_t count)
{
    pthread_mutex_lock(&HookModuleMutex);
    for (uint32_t i = 0; i < HookModuleSlotCount; i++) {
        HookModule *m = &HookModules[i];
        if (!m->Name[0])
            continue;
        uint32_t needed = 0;
        for (uint32_t j = 0; j < count && !needed; j++)
            needed = strcmp(hooks[j].ModuleName, m->Name) == 0;
        if (!needed) {
            ModuleFree(m->Module);
            m->Name[0] = 0;
            m->Module = 0;
        }
    }
    pthread_mutex_unlock(&HookModuleMutex);
}

// A reference to module `name` for the length of one hook call, loading it
// (and remembering it was loaded for hooks) when this process lacks it.
// Returns the handle, or 0 when it cannot be loaded here.
static uint32_t AcquireHookModule(const char *name)
{
    if (!ModuleNameIsPlain(name))
        return 0;
    char failName[WindowNameBytes];
    uint32_t module = 0;
    pthread_mutex_lock(&HookModuleMutex);
    if (!ModuleFindLoaded(name)) {
        int freeSlot = -1;
        for (uint32_t i = 0; i < HookModuleSlotCount && freeSlot < 0; i++)
            if (!HookModules[i].Name[0])
                freeSlot = int(i);
        uint32_t held = 0;
        if (freeSlot >= 0 && ModuleLoad(failName, sizeof failName, name, &held) == HostOk) {
            memcpy(HookModules[freeSlot].Name, name, strlen(name) + 1);
            HookModules[freeSlot].Module = held;
        }
    }
    if (ModuleLoad(failName, sizeof failName, name, &module) != HostOk)
        module = 0;
    pthread_mutex_unlock(&HookModuleMutex);
    return module;
}

// The window system's own tone for codes 0, 1 and 2. Truth value: a tone
// sounded (0 with alarms switched off, for other codes, or when the speaker
// failed).
static uint32_t SoundOwnTone(uint32_t alarmCode)
{
    if (alarmCode > 2 || WindowSystemValue(WindowDesktop, SystemValueAlarmsEnabled) == 0)
        return 0;
    int32_t frequencyHz = WindowSystemValue(WindowDesktop, SystemValueWarningFrequency + alarmCode);
    int32_t durationMs = WindowSystemValue(WindowDesktop, SystemValueWarningDuration + alarmCode);
    return SpeakerBeep(uint32_t(frequencyHz), uint32_t(durationMs)) == HostOk;
}

HOST_API uint32_t WindowAlarm(uint32_t window, uint32_t alarmCode)
{
    (void)window;
    WindowSegment *s = WindowSegmentGet();
    if (s) {
        HookEntry hooks[HookSlotCount];
        uint32_t count = SnapshotAlarmHooks(s, hooks);
        FreeUnneededHookModules(hooks, count);
        uint32_t anchor = WindowThreadAnchorOrDesktop();
        for (uint32_t i = 0; i < count; i++) {
            uint32_t module = AcquireHookModule(hooks[i].ModuleName);
            if (!module)
                continue;
            // This process's copy of the procedure, found by its name.
            void *proc = nullptr;
            uint32_t taken = 0;
            if (ModuleQueryProc(module, hooks[i].ProcName, &proc) == HostOk)
                taken = reinterpret_cast<AlarmHookProc>(proc)(anchor, alarmCode);
            ModuleFree(module);
            if (taken)
                return 1;
        }
    }
    return SoundOwnTone(alarmCode);
}
