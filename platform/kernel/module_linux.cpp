// SPDX-License-Identifier: MIT
// The module loader on Linux: libNAME.so found along TOLV_LIBPATH, else beside
// the host library, else in the module directory beside it, opened with
// dlopen; per-process reference counts, the module record's init/term
// routine and its shared data segment. Exit runs the
// term routine of every module still loaded (normal exit only: a SIGKILLed
// process runs nothing, and its shared segments are then judged by their
// users' locks, not by the counts a module keeps in them).
#include "platform/kernel/module.h"
#include "platform/kernel/module_internal.h"
#include "platform/kernel/session.h"
#include "platform/kernel/session_private.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>

enum : uint32_t {
    ModuleSlotCount = 64,
    ModulePathBytes = 4096,
    ModuleSegmentNameBytes = 96,
};

// One module of this process. All fields are guarded by LoaderMutex.
struct ModuleSlot {
    uint32_t InUse;
    uint32_t Generation;                  // part of the handle; bumped at each reuse
    uint32_t ReferenceCount;
    uint64_t LoadSequence;                // exit terms run newest first
    char Name[ModuleNameMaxChars + 1];    // as ModuleLoad took it
    void *DlHandle;
    struct link_map *LinkMap;             // identifies the module for address queries
    const ModuleRecord *Record;           // null: a module without a record
    uint32_t Segment;                     // shared data segment, 0 = none
    char SessionPath[ModulePathBytes];    // the runtime directory the segment belongs to
    uint32_t SessionEpoch;                // the binding epoch SessionPath was last confirmed in
    uint32_t Terminating;                 // its term routine runs; not found by name
};

// The loader's process-local record. Recursive, because an init or term
// routine may itself load or free modules.
static pthread_mutex_t LoaderMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static ModuleSlot Modules[ModuleSlotCount];   // guarded by LoaderMutex
static uint64_t LoadSequenceNext = 1;          // guarded by LoaderMutex
static uint32_t ExitHandlerRegistered;         // guarded by LoaderMutex

static uint32_t HandleOf(uint32_t index) { return (Modules[index].Generation << 8) | (index + 1); }

// The slot index of a live handle, or -1.
static int SlotOfHandle(uint32_t module)
{
    uint32_t index = (module & 0xFF) - 1;
    if ((module & 0xFF) == 0 || index >= ModuleSlotCount)
        return -1;
    if (!Modules[index].InUse || HandleOf(index) != module)
        return -1;
    return int(index);
}

static int SlotOfName(const char *name)
{
    for (uint32_t i = 0; i < ModuleSlotCount; i++)
        if (Modules[i].InUse && !Modules[i].Terminating && strcmp(Modules[i].Name, name) == 0)
            return int(i);
    return -1;
}

uint32_t ModuleNameIsPlain(const char *name)
{
    if (!name || name[0] == 0 || name[0] == '.')
        return 0;
    size_t length = 0;
    for (const char *p = name; *p; p++, length++) {
        char c = *p;
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || c == '.' || c == '+';
        if (!ok || length >= ModuleNameMaxChars)
            return 0;
    }
    return 1;
}

static void CopyCut(char *out, uint32_t outSizeBytes, const char *text)
{
    if (!out || outSizeBytes == 0)
        return;
    size_t n = text ? strnlen(text, outSizeBytes - 1) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = 0;
}

// The directory that holds the host library itself, for the fallback search.
static uint32_t HostLibraryDirectory(char *out, size_t outSizeBytes)
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&HostLibraryDirectory), &info) || !info.dli_fname)
        return 0;
    const char *slash = strrchr(info.dli_fname, '/');
    if (!slash)
        return 0;
    size_t n = size_t(slash - info.dli_fname);
    if (n == 0)
        n = 1;   // the root directory
    if (n >= outSizeBytes)
        return 0;
    memcpy(out, info.dli_fname, n);
    out[n] = 0;
    return 1;
}

// Truth value: `directory`/libNAME.so is a regular file; its path is then in `path`.
static uint32_t ProbeDirectory(const char *directory, size_t directoryLength, const char *name, char *path)
{
    if (directoryLength == 0)   // an empty component would mean the current directory: not searched
        return 0;
    int n = snprintf(path, ModulePathBytes, "%.*s/lib%s.so", int(directoryLength), directory, name);
    if (n < 0 || n >= int(ModulePathBytes))
        return 0;
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Adds the directory of one look to `searched` ("DIR1:DIR2..."), cut to fit.
static void NoteSearched(char *searched, uint32_t searchedBytes, const char *dir, size_t length)
{
    if (!searched || searchedBytes == 0)
        return;
    size_t used = strlen(searched);
    if (used + 1 >= searchedBytes)
        return;
    snprintf(searched + used, searchedBytes - used, "%s%.*s", used ? ":" : "", int(length), dir);
}

// Finds libNAME.so: along TOLV_LIBPATH first, then beside the host library
// (a build tree), then in its module directory (an installed tree).
// `searched` (may be null) receives the directories looked in, in order.
static uint32_t FindModuleFile(const char *name, char *path, char *searched = nullptr, uint32_t searchedBytes = 0)
{
    if (searched && searchedBytes)
        searched[0] = 0;
    const char *search = getenv("TOLV_LIBPATH");
    if (search) {
        const char *p = search;
        for (;;) {
            const char *end = strchr(p, ':');
            size_t length = end ? size_t(end - p) : strlen(p);
            NoteSearched(searched, searchedBytes, p, length);
            if (ProbeDirectory(p, length, name, path))
                return 1;
            if (!end)
                break;
            p = end + 1;
        }
    }
    char own[ModulePathBytes];
    if (!HostLibraryDirectory(own, sizeof own))
        return 0;
    NoteSearched(searched, searchedBytes, own, strlen(own));
    if (ProbeDirectory(own, strlen(own), name, path))
        return 1;
    // An installed tree keeps its modules in a directory of their own
    // beside the host library, so the library directory holds only what
    // programs link.
    size_t length = strlen(own);
    if (length + 1 + strlen(TOLV_MODULE_SUBDIR) + 1 > sizeof own)
        return 0;
    snprintf(own + length, sizeof own - length, "/%s", TOLV_MODULE_SUBDIR);
    NoteSearched(searched, searchedBytes, own, strlen(own));
    return ProbeDirectory(own, strlen(own), name, path);
}

// Truth value: the slot's shared data belongs to a session this process has
// left (its runtime directory changed since the segment was mapped).
static uint32_t IsBoundElsewhere(ModuleSlot *slot)
{
    return slot->Segment != 0 && !SessionStillCurrent(slot->SessionPath, &slot->SessionEpoch);
}

// Runs the term routine of `slot`; `away` when its shared data belongs to a
// session left behind: its closes and posts then reach no object of the
// session in force.
static void RunTerm(const ModuleRecord *record, uint32_t handle, uint32_t away)
{
    if (record == nullptr || record->InitTerm == nullptr)
        return;
    if (away)
        SessionLeaveBegin();
    record->InitTerm(handle, 1);
    if (away)
        SessionLeaveEnd();
}

// Runs at exit (registered with atexit at the first load, so it runs before
// the libraries' destructors): the term routine of every module still
// loaded, newest first. Modules stay mapped: later exit code may still call
// into them.
static void RunExitTerms(void)
{
    pthread_mutex_lock(&LoaderMutex);
    for (;;) {
        int newest = -1;
        for (uint32_t i = 0; i < ModuleSlotCount; i++)
            if (Modules[i].InUse && (newest < 0 || Modules[i].LoadSequence > Modules[newest].LoadSequence))
                newest = int(i);
        if (newest < 0)
            break;
        ModuleSlot *slot = &Modules[newest];
        uint32_t handle = HandleOf(uint32_t(newest));
        // Release the slot first, so a term routine that frees the module
        // itself finds nothing left to do; run it without the loader held,
        // as ModuleFree does.
        slot->InUse = 0;
        const ModuleRecord *record = slot->Record;
        uint32_t away = IsBoundElsewhere(slot);
        pthread_mutex_unlock(&LoaderMutex);
        RunTerm(record, handle, away);
        pthread_mutex_lock(&LoaderMutex);
    }
    pthread_mutex_unlock(&LoaderMutex);
}

// Lets go of a slot whose init failed or whose last reference went. The
// module's code stays mapped (it was opened RTLD_NODELETE) and so does a
// private copy of its shared data: a module freed while threads of its own
// still wind down (the service threads after the shell frees TOLV) must not
// have memory pulled from under them. The claim on the segment is dropped,
// so the next first user starts from the initial image.
static void ReleaseSlot(ModuleSlot *slot)
{
    if (slot->Segment)
        SegmentLetGo(slot->Segment);
    if (slot->DlHandle)
        dlclose(slot->DlHandle);
    slot->Segment = 0;
    slot->DlHandle = nullptr;
    slot->LinkMap = nullptr;
    slot->Record = nullptr;
    slot->InUse = 0;
}

// The latest layout refusal of this process. Guarded by LoaderMutex.
static char MismatchName[ModuleNameMaxChars + 1];
static uint32_t MismatchRunning, MismatchOwn;

// Truth value: the session's segment `segmentName`, whose head is `head`
// (or unknown when null: it is read from the file), has another magic or
// layout than this module's `image`. Notes the refusal for `name`.
static uint32_t LayoutDiffers(const char *name, const char *segmentName, const void *head, const void *image,
                              uint32_t sizeBytes)
{
    uint32_t running[2], own[2];
    if (sizeBytes < sizeof running)
        return 0;
    memcpy(own, image, sizeof own);
    if (head)
        memcpy(running, head, sizeof running);
    else if (SegmentReadHead(segmentName, running, sizeof running) != HostOk)
        return 0;
    if (running[0] == own[0] && running[1] == own[1])
        return 0;
    snprintf(MismatchName, sizeof MismatchName, "%s", name);
    MismatchRunning = running[0] == own[0] ? running[1] : 0;
    MismatchOwn = own[1];
    return 1;
}

HOST_API uint32_t ModuleLayoutMismatch(const char *name, uint32_t *runningLayout, uint32_t *ownLayout)
{
    pthread_mutex_lock(&LoaderMutex);
    uint32_t found = name && MismatchName[0] && strcmp(name, MismatchName) == 0;
    if (found) {
        if (runningLayout)
            *runningLayout = MismatchRunning;
        if (ownLayout)
            *ownLayout = MismatchOwn;
    }
    pthread_mutex_unlock(&LoaderMutex);
    return found;
}

// Maps the shared data of the slot's record in the session in force and
// tells the module where it is. HostOk, HostErrorSession, or
// HostErrorLayoutMismatch when the session's segment is of another layout
// (then slot->Segment may hold it, for ReleaseSlot).
static uint32_t MapSharedData(ModuleSlot *slot)
{
    const ModuleRecord *record = slot->Record;
    if (record == nullptr || record->SharedSizeBytes == 0)
        return HostOk;
    char segmentName[ModuleSegmentNameBytes];
    snprintf(segmentName, sizeof segmentName, "module-%s", slot->Name);
    void *address = nullptr;
    uint32_t fresh = 0;
    if (!SessionRuntimePath(slot->SessionPath, sizeof slot->SessionPath))
        slot->SessionPath[0] = 0;
    slot->SessionEpoch = SessionBindingEpoch();
    uint32_t rc = SegmentMap(segmentName, record->SharedSizeBytes, record->SharedInitialImage, &address,
                             &slot->Segment, &fresh);
    if (rc != HostOk) {
        // A segment of another size is in use: of another layout when its
        // head says so.
        uint32_t other = record->SharedInitialImage &&
                         LayoutDiffers(slot->Name, segmentName, nullptr, record->SharedInitialImage,
                                       record->SharedSizeBytes);
        slot->Segment = 0;
        return other ? HostErrorLayoutMismatch : HostErrorSession;
    }
    if (!fresh && record->SharedInitialImage &&
        LayoutDiffers(slot->Name, segmentName, address, record->SharedInitialImage, record->SharedSizeBytes))
        return HostErrorLayoutMismatch;
    if (record->SharedData)
        *record->SharedData = address;
    return HostOk;
}

// Moves a loaded module whose shared data belongs to a session left behind
// into the session in force: its term routine runs for the old one, the old
// segment is let go (a private copy stays for threads still inside it), the
// new one is mapped and its init routine runs there, as at a first load.
// Called with LoaderMutex held, which stays held: no other thread may find
// the module half moved. A module whose new segment cannot be mapped stays
// loaded without shared data.
static void MoveToSession(uint32_t index)
{
    ModuleSlot *slot = &Modules[index];
    uint32_t handle = HandleOf(index);
    RunTerm(slot->Record, handle, 1);
    SegmentLetGo(slot->Segment);
    slot->Segment = 0;
    if (MapSharedData(slot) != HostOk) {
        if (slot->Segment)
            SegmentLetGo(slot->Segment);
        slot->Segment = 0;
        if (slot->Record->SharedData)
            *slot->Record->SharedData = nullptr;
    }
    if (slot->Record->InitTerm)
        slot->Record->InitTerm(handle, 0);
}

// Opens the file, checks its record, maps its shared data and runs its init
// routine. Called with LoaderMutex held.
static uint32_t LoadNew(const char *name, uint32_t *module)
{
    char path[ModulePathBytes];
    if (!FindModuleFile(name, path))
        return HostErrorModuleNotFound;

    int index = -1;
    for (uint32_t i = 0; i < ModuleSlotCount; i++)
        if (!Modules[i].InUse) {
            index = int(i);
            break;
        }
    if (index < 0)
        return HostErrorTooManyOpenFiles;

    void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!dl)
        return HostErrorBadModule;

    ModuleSlot *slot = &Modules[index];
    uint32_t generation = (slot->Generation + 1) & 0xFFFFFF;
    memset(slot, 0, sizeof *slot);
    slot->Generation = generation ? generation : 1;
    slot->DlHandle = dl;
    snprintf(slot->Name, sizeof slot->Name, "%s", name);
    dlinfo(dl, RTLD_DI_LINKMAP, &slot->LinkMap);

    const ModuleRecord *record = static_cast<const ModuleRecord *>(dlsym(dl, MODULE_RECORD_SYMBOL));
    if (record && (record->Magic != ModuleRecordMagic || record->Version != ModuleRecordVersion)) {
        dlclose(dl);
        slot->DlHandle = nullptr;
        return HostErrorBadModule;
    }
    slot->Record = record;

    uint32_t mapped = MapSharedData(slot);
    if (mapped != HostOk) {
        ReleaseSlot(slot);
        return mapped;
    }

    slot->InUse = 1;
    slot->ReferenceCount = 1;
    slot->LoadSequence = LoadSequenceNext++;
    uint32_t handle = HandleOf(uint32_t(index));
    // The init routine may already use the handle (query its own entries).
    if (record && record->InitTerm && record->InitTerm(handle, 0) == 0) {
        ReleaseSlot(slot);
        return HostErrorBadModule;
    }
    if (!ExitHandlerRegistered) {
        ExitHandlerRegistered = 1;
        atexit(RunExitTerms);
    }
    *module = handle;
    return HostOk;
}

HOST_API uint32_t ModuleLoad(char *failName, uint32_t failNameSizeBytes, const char *name, uint32_t *module)
{
    if (module)
        *module = 0;
    if (!module || !ModuleNameIsPlain(name)) {
        CopyCut(failName, failNameSizeBytes, name);
        return HostErrorInvalidParameter;
    }
    pthread_mutex_lock(&LoaderMutex);
    if (strcmp(MismatchName, name) == 0)
        MismatchName[0] = 0;   // judged afresh at this load
    uint32_t rc = HostOk;
    int index = SlotOfName(name);
    if (index >= 0) {
        // A process that changed sessions meets each session's own shared data.
        if (IsBoundElsewhere(&Modules[index]))
            MoveToSession(uint32_t(index));
        Modules[index].ReferenceCount++;
        *module = HandleOf(uint32_t(index));
    } else {
        rc = LoadNew(name, module);
    }
    pthread_mutex_unlock(&LoaderMutex);
    CopyCut(failName, failNameSizeBytes, rc == HostOk ? "" : name);
    return rc;
}

HOST_API uint32_t ModuleQueryProc(uint32_t module, const char *procName, void **proc)
{
    if (proc)
        *proc = nullptr;
    pthread_mutex_lock(&LoaderMutex);
    uint32_t rc = HostOk;
    int index = SlotOfHandle(module);
    if (index < 0) {
        rc = HostErrorInvalidHandle;
    } else if (!procName || !proc) {
        rc = HostErrorInvalidParameter;
    } else {
        void *address = dlsym(Modules[index].DlHandle, procName);
        if (!address)
            rc = HostErrorProcNotFound;
        else
            *proc = address;
    }
    pthread_mutex_unlock(&LoaderMutex);
    return rc;
}

HOST_API uint32_t ModuleFree(uint32_t module)
{
    pthread_mutex_lock(&LoaderMutex);
    int index = SlotOfHandle(module);
    if (index < 0) {
        pthread_mutex_unlock(&LoaderMutex);
        return HostErrorInvalidHandle;
    }
    ModuleSlot *slot = &Modules[index];
    if (--slot->ReferenceCount == 0) {
        // The handle stays valid while the term routine runs, but the loader
        // is not held: a term routine may wait for the module's own threads,
        // which may need the loader (to find their module by address).
        slot->Terminating = 1;
        uint32_t away = IsBoundElsewhere(slot);
        pthread_mutex_unlock(&LoaderMutex);
        RunTerm(slot->Record, module, away);
        pthread_mutex_lock(&LoaderMutex);
        ReleaseSlot(slot);
    }
    pthread_mutex_unlock(&LoaderMutex);
    return HostOk;
}

HOST_API uint32_t ModuleQueryByAddress(const void *address, uint32_t *module, char *name, uint32_t nameSizeBytes)
{
    if (module)
        *module = 0;
    CopyCut(name, nameSizeBytes, "");
    Dl_info info;
    struct link_map *map = nullptr;
    if (!address || !dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) || !map)
        return HostErrorInvalidHandle;
    uint32_t rc = HostErrorInvalidHandle;
    pthread_mutex_lock(&LoaderMutex);
    for (uint32_t i = 0; i < ModuleSlotCount; i++) {
        if (Modules[i].InUse && Modules[i].LinkMap == map) {
            if (module)
                *module = HandleOf(i);
            CopyCut(name, nameSizeBytes, Modules[i].Name);
            rc = HostOk;
            break;
        }
    }
    pthread_mutex_unlock(&LoaderMutex);
    return rc;
}

uint32_t ModuleQueryProcName(uint32_t module, const void *address, char *name, uint32_t nameSizeBytes)
{
    Dl_info info;
    struct link_map *map = nullptr;
    if (!address || !dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) || !map)
        return HostErrorInvalidHandle;
    pthread_mutex_lock(&LoaderMutex);
    int index = SlotOfHandle(module);
    uint32_t rc = HostErrorInvalidHandle;
    if (index >= 0 && Modules[index].LinkMap == map) {
        rc = HostErrorProcNotFound;
        // Only the procedure's own entry: dladdr names the nearest symbol.
        if (info.dli_sname && info.dli_saddr == address &&
            dlsym(Modules[index].DlHandle, info.dli_sname) == address) {
            size_t length = strlen(info.dli_sname);
            rc = length < nameSizeBytes ? HostOk : HostErrorBufferOverflow;
            if (rc == HostOk)
                memcpy(name, info.dli_sname, length + 1);
        }
    }
    pthread_mutex_unlock(&LoaderMutex);
    return rc;
}

uint32_t ModuleFindLoaded(const char *name)
{
    pthread_mutex_lock(&LoaderMutex);
    int index = SlotOfName(name);
    uint32_t handle = index >= 0 ? HandleOf(uint32_t(index)) : 0;
    pthread_mutex_unlock(&LoaderMutex);
    return handle;
}

HOST_API uint32_t ModuleQueryHandle(const char *name, uint32_t *module)
{
    *module = name && ModuleNameIsPlain(name) ? ModuleFindLoaded(name) : 0;
    return *module ? HostOk : HostErrorModuleNotFound;
}

HOST_API uint32_t ModuleFindFile(const char *name, char *path, uint32_t pathSizeBytes, char *searched,
                                 uint32_t searchedSizeBytes)
{
    if (path && pathSizeBytes)
        path[0] = 0;
    if (!ModuleNameIsPlain(name))
        return HostErrorInvalidParameter;
    char found[ModulePathBytes];
    if (!FindModuleFile(name, found, searched, searchedSizeBytes))
        return HostErrorModuleNotFound;
    CopyCut(path, pathSizeBytes, found);
    return HostOk;
}
