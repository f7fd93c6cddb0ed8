// SPDX-License-Identifier: MIT
// The system's two records: SharedServiceState, one copy for every process
// (it lives in the module's shared data segment), and ProcessLocalState, one
// per process (only the service process fills it beyond ModuleHandle).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"

#define TOLV_API extern "C" __attribute__((visibility("default")))

// A 32-bit word shared between threads or processes.
using SharedWord = std::atomic<uint32_t>;
static_assert(sizeof(SharedWord) == 4 && SharedWord::is_always_lock_free, "shared words are plain 32-bit words");

enum : uint32_t {
    TuneNoteCount = 20,          // entries of a note table
    CacheSlotCount = 4,          // slots for alarm codes 3 to 6
    CacheFirstCode = 3,
    TextBufferBytes = 260,       // a file name, setting or path
    EntryBufferBytes = 520,      // a sound entry value
    NumberBufferBytes = 12,      // a key or error number in decimal
    ServiceStackBytes = 49152,
    HandoffTimeoutMs = 200,
};

// Alarm codes the dispatcher takes as requests.
enum : uint32_t {
    StartupAlarm = 7,
    ClearErrorRequest = 998,
    ReloadVolumeRequest = 999,
    ReloadEntryRequest = 1000,      // 1000 to 1012: reload the slot of code - 1000
    ReloadEntryRequestLast = 1012,
};

// One entry of a tune: two separate 16-bit fields.
struct TuneNote {
    uint16_t DurationCode;   // 0-9 note, 10-15 rest: index into DurationTable
    uint16_t NoteIndex;      // index into PitchTable; unused for a rest
};
static_assert(sizeof(TuneNote) == 4 && offsetof(TuneNote, NoteIndex) == 2, "TuneNote layout");

// The preloaded sound of one of the codes 3 to 6. A slot holds a tune
// (NoteCount > 0) or a wave (WaveHandle != 0), never both.
struct SoundCacheSlot {
    TuneNote Notes[TuneNoteCount];
    uint32_t NoteCount;               // 0 = no tune
    uint16_t Tempo;
    uint32_t WaveHandle;              // file-I/O handle, 0 = no wave
    void *WaveMemory;                 // image behind WaveHandle (address fits 32 bits), null = none
    uint16_t WaveVolume;
    char FileName[TextBufferBytes];   // name of the sound held, "" = none
    // The entry's description, read with the entry whenever the slot is
    // loaded, so that an alarm of the code reads no profile for it.
    char Description[TextBufferBytes];
    uint32_t PreloadedHandle;         // WaveHandle as handed to the media control library to keep
};

// Shared by every process that has the library attached. Plain 32-bit words;
// each is written before the post that tells another thread to read it. The
// semaphore handles never change after the first attach creates them.
struct SharedServiceState {
    SharedWord AttachCount;            // processes attached; changed only by LibraryInitTerm
    SharedWord ServiceProcessId;       // set by each start; the claim in SharedSegment decides who runs
    SharedWord DispatcherThreadId;
    SharedWord PlayerThreadId;
    SharedWord NotifyWindowThreadId;
    SharedWord NotifyWindow;           // written only by the window thread
    SharedWord DispatcherRunning;      // 1 initially; 0 from the service process's detach
    SharedWord PlayerRunning;          // 1 initially; 0 from the service process's detach
    SharedWord RequestHandled;         // the answer to the latest request
    SharedWord CurrentWaveHandle;      // guarded by PlaybackMutex (swap) and DeviceMutex (release)
    SharedWord CurrentWaveMemory;      // address that fits 32 bits, 0 = none
    SharedWord DeviceId;               // low 16 bits meaningful, 0 = closed
    SharedWord CurrentWaveOwned;
    SharedWord FirstPlayError;         // never reset
    SharedWord RequestEvent;
    SharedWord PlayerEvent;
    SharedWord AnswerEvent;
    SharedWord ReadyEvent;
    SharedWord RequestCode;            // written by the hook under HookMutex, read by the dispatcher
    SharedWord PlaybackMutex;
    SharedWord DeviceMutex;
    SharedWord HookMutex;
};
static_assert(sizeof(SharedServiceState) == 22 * 4, "SharedServiceState is 22 words");
static_assert(offsetof(SharedServiceState, RequestEvent) == 14 * 4 &&
                  offsetof(SharedServiceState, HookMutex) == 21 * 4,
              "SharedServiceState field order");

// The module's shared data segment: a header checked at attach, the answer
// bookkeeping, then the record.
//
// A hook released by an answer posted for an earlier request (the second
// answer after a tune, or the answer to a request whose hook had timed out)
// must not read RequestHandled: the dispatcher may already have reset it for
// the next request. So each handoff numbers its request, and each answer is
// published as one word, the number of the request it answers and the
// handled bit, just before its post.
//
// A request is its code and the raising process's id, written into the slot
// of its number's parity (Requests[number & 1]) before RequestSequence is
// set to the number, all under HookMutex. The slot of the latest published
// request is never written until a newer number is published, so a raiser
// killed half-way leaves the latest complete request whole, and a dispatcher
// that reads the number, the slot, then the number again never pairs a
// number with another request's code or process (see TakeRequest).
//
// A hook that finds the dispatcher busy with an earlier request's slow work
// past the hook's own time limit does not wait for an answer that cannot
// come in time: it answers as the time limit would have, at once, and its
// request waits for the dispatcher as any other (only the latest is served).
// Work that ends within the limit (a short fallback tone) is waited for.
//
// ServiceClaim says which process runs the service, in one word so that a
// start tests and takes it in one step: the session process slot and
// generation of the claimant (which tell a live process from a dead one,
// also once its id is reused) and its process id. 0 = none. It is given up
// when the service's threads have ended, and a dead claimant's is taken
// over, so no process that is gone blocks a new service.
struct RequestSlot {
    SharedWord Code;        // the alarm code
    SharedWord ProcessId;   // the raising process, as it knows its own id (0 = unknown)
};

struct SharedSegment {
    uint32_t Magic;               // SharedSegmentMagic; the two header words never change place
    uint32_t LayoutVersion;       // SharedSegmentLayout
    SharedWord RequestSequence;   // number of the latest complete handoff (0 = none), written
                                  // under HookMutex after its slot
    SharedWord AnswerWord;        // (request number << 1) | handled, written before each answer post
    std::atomic<uint64_t> ServiceClaim;   // generation << 32 | process id << 8 | slot; 0 = no service
    SharedServiceState State;
    RequestSlot Requests[2];      // by number parity; written only under HookMutex
    SharedWord DispatcherBusy;    // number of the request whose slow work (a tune, a fallback tone)
                                  // runs after its answer; 0 = none. Dispatcher's thread only
    SharedWord BusyUntilMs;       // when that work ends, CLOCK_MONOTONIC ms (low 32 bits); written
                                  // before DispatcherBusy
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && offsetof(SharedSegment, ServiceClaim) == 16,
              "the claim is one lock-free word");
static_assert(offsetof(SharedSegment, Requests) == 24 + sizeof(SharedServiceState) && sizeof(SharedSegment) == 136,
              "SharedSegment layout");
// A raiser and a service meet only when both have the same layout: change
// the number with every change of SharedSegment or SharedServiceState. The
// tests build a copy of the library with another number, as a later release.
#ifndef TOLV_SHARED_LAYOUT
#define TOLV_SHARED_LAYOUT 5
#endif
enum : uint32_t { SharedSegmentMagic = 0x564C4F54, SharedSegmentLayout = TOLV_SHARED_LAYOUT };

struct ProcessLocalState {
    uint32_t ModuleHandle;           // 0 until attach
    uint32_t InheritedAttach;        // 1 in a forked child: the attach (and any service) is its parent's
    uint32_t ProfileHandle;          // 0 = not opened, 0xFFFFFFFF = open failed
    uint32_t SoundsEnabled;          // 1
    uint32_t ApplyVolumeToAll;       // 1
    uint16_t MasterVolume;           // 70
    uint32_t MdmModule;              // never freed
    uint32_t MmioModule;             // never freed
    MciSendCommandProc SendCommand;  // "mciSendCommand", null until resolved
    MdmSetEventPropertiesProc SetEventProperties;   // "MdmSetEventProperties", optional
    MdmPreloadElementProc PreloadElement;           // "MdmPreloadElement", optional
    MdmForgetElementProc ForgetElement;             // "MdmForgetElement", optional
    MmioOpenProc MmioOpen;           // "mmioOpen"
    MmioCloseProc MmioClose;         // "mmioClose"
    SoundCacheSlot Cache[CacheSlotCount];
};

// Set by the loader (through the module record) before LibraryInitTerm runs.
extern SharedSegment *SharedData;
// The shared record inside SharedData; set by the attach.
extern SharedServiceState *Shared;
extern ProcessLocalState Local;

// The initial images, written in one place (state.cpp).
extern const SharedSegment SharedInitialImage;
void ResetProcessLocalState(void);
