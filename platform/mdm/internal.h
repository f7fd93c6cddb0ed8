// SPDX-License-Identifier: MIT
// What the files of the media control library share: its limits, the
// process's device table, the file-I/O entries it reads elements with, and
// the session's audio device record. Nothing here is exported.
//
//   commands.cpp        mciSendCommand: blocks, flags and the commands
//   session_record.cpp  the session's audio device record: who uses the device
//   play.cpp            the play thread
//   outputs.cpp         TOLV_AUDIO, the table of outputs, streams kept between plays
//   output_*.cpp        one output each, behind output.h
//   common.cpp          worker threads, clocks, file-I/O entries
#pragma once
#include "platform/mdm/mdm.h"
#include "platform/mdm/output.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : uint32_t {
    MdmDeviceCount = 16,            // devices open at once in one process
    MdmMaxChannels = 8,
    MdmMinRateHz = 1000,
    MdmMaxRateHz = 384000,
    MdmPeriodMs = 10,               // what the play thread reads and writes at a time
    MdmPeriodFramesMax = MdmMaxRateHz / 100 + 4,
    MdmLatencyUs = 40000,           // the queue an output keeps ahead of what sounds (start: one period)
    MdmWorkStackBytes = 2u << 20,
    MdmOutputWaitMs = 2000,         // for a busy PCM or a WAV file locked by another player
    MdmKeptMaxBytes = 16u << 20,    // a larger element is never handed to an output to keep
};

// ---- The session's audio device record (session_record.cpp) --------------------------------
// Magic and Layout never change after creation. LockOwner is the record's
// lock: 0 or the holder's (generation << 32 | slot + 1); a dead holder's lock
// is taken over. User, UserCallback and UserExclusive change only under it;
// User is also read without it by playing devices, each period.

struct AudioDeviceRecord {
    uint32_t Magic;
    uint32_t Layout;
    std::atomic<uint64_t> LockOwner;
    std::atomic<uint64_t> User;            // generation << 32 | slot << 16 | device id; 0 = free
    std::atomic<uint32_t> UserCallback;    // the user's callback window
    std::atomic<uint32_t> UserExclusive;   // 1 when opened without the shareable flag
    std::atomic<uint32_t> Takeovers;       // passing notices sent, for diagnosis
    uint32_t Reserved;
};
static_assert(sizeof(AudioDeviceRecord) == 40, "audio device record layout");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared words must be lock-free");

// Maps the current session's record (again when the session changed): 0 or
// MdmErrorSession. Serialised inside.
uint32_t AttachSessionRecord(AudioDeviceRecord **record);
// Makes (this process, deviceId) the device's user; an earlier live user of
// another process or device id gets the passing notice, a dead one is simply
// replaced. 0, MdmErrorDeviceBusy or MdmErrorSession.
uint32_t ClaimDevice(AudioDeviceRecord *record, uint16_t deviceId, uint32_t callback, uint32_t exclusive,
                     uint64_t *userWord);
// Gives the device up if `userWord` is still its user.
void ReleaseDevice(AudioDeviceRecord *record, uint64_t userWord);

// ---- Devices of this process (commands.cpp, play.cpp) -------------------------------------
// Table.Lock guards every field of every device. A slot is free while Id is
// 0. While Busy is 1 one thread (a play, or a command that changes the
// stream) owns the device's Stream and the element's read position; the slot
// cannot be freed then (close waits on Idle).

struct MdmDevice {
    uint16_t Id;
    uint32_t Callback;
    uint32_t Exclusive;
    uint32_t Element;                      // 0 = none loaded
    uint32_t RateHz, Channels;
    uint64_t Frames;
    uint32_t Levels[MdmMaxChannels];       // percent, per element channel
    AudioDeviceRecord *Record;
    uint64_t UserWord;                     // what Record->User holds while this device is the user
    const OutputOps *Output;
    char Target[OutputTargetBytes];
    OutputStream *Stream;                  // open for the element's format; null before an element
                                           // and while the element plays from the output's store
    uint32_t Kept;                         // 1: the element plays from the output's store (no stream)
    OutputRequest Request;                 // what the element was opened or loaded with, for a kept play
    uint32_t Busy;
    uint32_t StopRequested;
    uint32_t OutputLost;                   // the stream's output went away; the play ended
    std::condition_variable Wake;          // the play thread sleeps between periods on it
    std::condition_variable Idle;          // waiters for the end of Busy
    // The slot's play thread (play.cpp), kept once started; it survives the
    // device's close and serves the slot's next device.
    uint32_t PlayThreadRunning;
    struct PlayJob *PendingJob;            // handed to it by a play, taken by it
    std::condition_variable StartPlay;
};

struct MdmDeviceTable {
    std::mutex Lock;
    MdmDevice Devices[MdmDeviceCount];
    uint16_t NextDeviceId;
};
// Allocated once and never destroyed: a thread may still wait on it at exit.
extern MdmDeviceTable &Table;

uint32_t IsDeviceLost(const MdmDevice *device);   // with Table.Lock held

// The play of one device, on a thread of its own (play.cpp).
struct PlayJob {
    uint32_t Index;
    uint64_t StartFrame;
    uint32_t Waited;      // 1: the caller waits and owns the job; 0: the thread frees it
    uint32_t Done;
    uint32_t Result;
};
// With Table.Lock held: hands `job` to the slot's play thread (started at
// the slot's first play). 0 or MdmErrorResources.
uint32_t StartPlay(uint32_t index, PlayJob *job);
// Plays the device's element from its output's store, on the calling thread,
// until its end, a stop or a loss; the device is Busy meanwhile (the caller
// sets and clears it). 0 or an error, as a play.
uint32_t PlayKeptSound(uint32_t index);

// ---- Outputs (outputs.cpp) -----------------------------------------------------------------

// Reads TOLV_AUDIO: 0 with the output and its target, or MdmErrorOutputSetting.
uint32_t ReadOutputSetting(const OutputOps **output, char *target);
// Opens a stream for `request` on `output`, on a worker thread, or takes a
// kept one that matches it. 0 or the output's error.
uint32_t OpenStream(const OutputOps *output, const OutputRequest *request, OutputStream **stream);
// Lets go of a stream of a device of `record`'s session: kept ready for a
// while when `reusable` and its output allows it, else closed (on a worker
// thread). Never blocks for long.
void LetGoOfStream(OutputStream *stream, AudioDeviceRecord *record, uint32_t reusable);
// Tells every output that keeps sounds to forget the one of `key`.
void ForgetKeptSound(uint32_t key);

// ---- Common (common.cpp) -------------------------------------------------------------------

struct MmioEntries {
    uint32_t (*Format)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
    uint32_t (*Rewind)(uint32_t);
    uint32_t (*Read)(uint32_t, int16_t *, uint32_t);
};
extern MmioEntries Mmio;   // valid once HaveMmio returned 1
uint32_t HaveMmio(void);

int64_t MonotonicNs(void);
void SleepMs(uint32_t ms);
// Starts `proc` on a thread with an ordinary stack and signals blocked, so
// that ALSA, libsndfile and the loader never run on a caller's small stack.
// `detached` 0 waits for its end. 0, or MdmErrorResources.
uint32_t StartWorker(void *(*proc)(void *), void *arg, uint32_t detached);

// A clock for outputs with no device to pace them (null, wav): frames sound
// at real-time pace from the first write.
struct PaceClock {
    uint32_t RateHz;
    int64_t StartNs;      // 0 before the first write
    uint64_t Written;
};
// The time until the frames written so far have sounded; 0 when they have.
int64_t PaceBehindNs(const PaceClock *clock);
void PaceWrote(PaceClock *clock, uint32_t frames);
void PaceReset(PaceClock *clock);

// Counts a period the output could not write (MdmLostOutputWrites).
void NoteLostOutputWrite(void);
