// SPDX-License-Identifier: MIT
// The module loader. A module is a shared library libNAME.so found along
// TOLV_LIBPATH (colon-separated), else beside the host library, else in
// the module directory beside it (<libdir>/tolv in an installed tree). A
// module may carry a ModuleRecord (exported as "HostModuleRecord"): the
// loader then runs its init/term routine once per process on first load
// (flag 0) and last free (flag 1), and maps its shared data segment, one copy
// for every process of the session, starting from its initial image at a
// first load.
#pragma once
#include "platform/kernel/host.h"

typedef uint32_t (*ModuleInitTermProc)(uint32_t module, uint32_t flag);

// A module's shared data starts with two 32-bit words, a magic number and
// the layout version, in its initial image and in the session's copy alike.
// Processes whose images differ there do not share the segment: the load
// fails with HostErrorLayoutMismatch, so a program never works on a record
// it would misread (an upgrade that changed the layout, with the old
// service still running).
struct ModuleRecord {
    uint32_t Magic;                   // ModuleRecordMagic
    uint32_t Version;                 // ModuleRecordVersion
    ModuleInitTermProc InitTerm;      // may be null
    void **SharedData;                // receives the segment's address before InitTerm; may be null
    const void *SharedInitialImage;   // SharedSizeBytes bytes
    uint32_t SharedSizeBytes;         // 0 = no shared segment
};

enum : uint32_t { ModuleRecordMagic = 0x4D4C4F54, ModuleRecordVersion = 1 };
#define MODULE_RECORD_SYMBOL "HostModuleRecord"

// Loads module `name` (or takes one more reference when this process has it).
// On failure `failName` (`failNameSizeBytes`, cut to fit) receives the name of
// the module that failed. HostOk, HostErrorModuleNotFound, HostErrorBadModule,
// HostErrorInvalidParameter (name empty or too long), HostErrorSession,
// HostErrorLayoutMismatch (see ModuleLayoutMismatch).
HOST_API uint32_t ModuleLoad(char *failName, uint32_t failNameSizeBytes, const char *name, uint32_t *module) HOST_SYMBOL(ModuleLoad);
// Resolves an exported entry by name: HostOk, HostErrorProcNotFound, HostErrorInvalidHandle.
HOST_API uint32_t ModuleQueryProc(uint32_t module, const char *procName, void **proc) HOST_SYMBOL(ModuleQueryProc);
// Drops one reference; the last runs the term routine and unloads.
HOST_API uint32_t ModuleFree(uint32_t module) HOST_SYMBOL(ModuleFree);
// The module of this process that contains `address`, with its name
// (`name`, may be null) as ModuleLoad takes it. HostOk or HostErrorInvalidHandle.
HOST_API uint32_t ModuleQueryByAddress(const void *address, uint32_t *module, char *name, uint32_t nameSizeBytes) HOST_SYMBOL(ModuleQueryByAddress);
// The handle of module `name` when this process has it loaded, without
// loading it and without taking a reference. HostOk, or
// HostErrorModuleNotFound when it is not loaded here.
HOST_API uint32_t ModuleQueryHandle(const char *name, uint32_t *module) HOST_SYMBOL(ModuleQueryHandle);
// Where ModuleLoad would find module `name` now, without loading it: the
// file's path in `path` (`pathSizeBytes`, cut to fit), and in `searched`
// (may be null) the directories looked in, colon-separated, in the order
// they were looked in. HostOk, HostErrorModuleNotFound (`path` empty,
// `searched` names every place looked in), HostErrorInvalidParameter.
HOST_API uint32_t ModuleFindFile(const char *name, char *path, uint32_t pathSizeBytes, char *searched,
                                 uint32_t searchedSizeBytes) HOST_SYMBOL(ModuleFindFile);
// Truth value: the latest load of module `name` in this process failed
// because the session's copy of its shared data has another layout;
// `*runningLayout` then receives the session's layout version (the running
// service's, for TOLV) and `*ownLayout` this process's copy's.
HOST_API uint32_t ModuleLayoutMismatch(const char *name, uint32_t *runningLayout, uint32_t *ownLayout) HOST_SYMBOL(ModuleLayoutMismatch);
