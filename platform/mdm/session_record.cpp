// SPDX-License-Identifier: MIT
// The session's audio device record: one per session, in a shared segment,
// naming the device's current user (process slot and generation, device id).
// An open by another user takes the device; the previous user's callback
// window then gets the passing notice. A dead user's claim counts for nothing.
#include "platform/mdm/internal.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"

#include <cstdio>
#include <cstring>
#include <time.h>

enum : uint32_t {
    AudioRecordMagic = 0x4F49444D,  // "MDIO"
    AudioRecordLayout = 1,
};

struct AudioDeviceImage {
    uint32_t Magic, Layout;
    uint64_t LockOwner, User;
    uint32_t UserCallback, UserExclusive, Takeovers, Reserved;
};
static_assert(sizeof(AudioDeviceImage) == sizeof(AudioDeviceRecord), "audio device image layout");
static const AudioDeviceImage AudioDeviceInitialImage = {AudioRecordMagic, AudioRecordLayout, 0, 0, 0, 0, 0, 0};

// The record of the session this process last opened a device in. Tests move
// a process between sessions; a record left behind stays mapped (let go, not
// unmapped) for devices still open on it.
static std::mutex SessionLock;   // guards the three below and serialises this process's record locking
static AudioDeviceRecord *SessionRecord;
static uint32_t SessionSegment;
static char SessionPath[4096];
static uint32_t SessionBinding;  // SessionBindingNumber when SessionRecord was last found current

static uint64_t ProcessWord(uint32_t slot, uint32_t generation) { return uint64_t(generation) << 32 | (slot + 1); }

static uint32_t AttachLocked(AudioDeviceRecord **record)
{
    // The session's variables unchanged: the same record, with no system
    // call (an alarm's open makes none in the service).
    uint32_t binding = SessionBindingNumber();
    if (SessionRecord && binding == SessionBinding) {
        *record = SessionRecord;
        return MdmOk;
    }
    char path[4096];
    if (SessionRuntimeDir(path, sizeof path) != HostOk)
        return MdmErrorSession;
    if (SessionRecord && strcmp(path, SessionPath) == 0) {
        SessionBinding = binding;
        *record = SessionRecord;
        return MdmOk;
    }
    void *address = nullptr;
    uint32_t segment = 0, fresh = 0;
    if (SegmentMap("audio-device", sizeof(AudioDeviceRecord), &AudioDeviceInitialImage, &address, &segment,
                   &fresh) != HostOk)
        return MdmErrorSession;
    AudioDeviceRecord *mapped = static_cast<AudioDeviceRecord *>(address);
    if (mapped->Magic != AudioRecordMagic || mapped->Layout != AudioRecordLayout) {
        SegmentUnmap(segment);
        return MdmErrorSession;
    }
    if (SessionSegment)
        SegmentLetGo(SessionSegment);
    SessionRecord = mapped;
    SessionSegment = segment;
    snprintf(SessionPath, sizeof SessionPath, "%s", path);
    SessionBinding = binding;
    *record = mapped;
    return MdmOk;
}

// Takes the record's lock for this process. With SessionLock held, so that
// threads of one process, which share one owner word, never meet here.
static void LockRecord(AudioDeviceRecord *record, uint64_t me)
{
    for (uint32_t spin = 0;; spin++) {
        uint64_t expected = 0;
        if (record->LockOwner.compare_exchange_strong(expected, me))
            return;
        if (spin % 64 == 63) {
            uint32_t slot = uint32_t(expected & 0xFFFFFFFF) - 1, generation = uint32_t(expected >> 32);
            if (!SessionProcessAlive(slot, generation) && record->LockOwner.compare_exchange_strong(expected, me))
                return;   // its holder died inside; the few words it guards are always consistent
        }
        timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
}

static void UnlockRecord(AudioDeviceRecord *record) { record->LockOwner.store(0); }

uint32_t AttachSessionRecord(AudioDeviceRecord **record)
{
    std::lock_guard<std::mutex> guard(SessionLock);
    return AttachLocked(record);
}

uint32_t ClaimDevice(AudioDeviceRecord *record, uint16_t deviceId, uint32_t callback, uint32_t exclusive,
                            uint64_t *userWord)
{
    uint32_t slot = 0, generation = 0;
    if (SessionProcessSlot(&slot, &generation) != HostOk)
        return MdmErrorSession;
    uint64_t me = ProcessWord(slot, generation);
    uint64_t user = uint64_t(generation) << 32 | uint64_t(slot) << 16 | deviceId;
    uint32_t notify = 0, notifyDevice = 0, rc = MdmOk;
    std::unique_lock<std::mutex> guard(SessionLock);
    LockRecord(record, me);
    uint64_t previous = record->User.load();
    if (previous != 0 && previous != user) {
        uint32_t previousSlot = uint32_t(previous >> 16) & 0xFFFF, previousGeneration = uint32_t(previous >> 32);
        if (SessionProcessAlive(previousSlot, previousGeneration)) {
            if (record->UserExclusive.load())
                rc = MdmErrorDeviceBusy;
            else {
                notify = record->UserCallback.load();
                notifyDevice = uint32_t(previous & 0xFFFF);
            }
        }
    }
    if (rc == MdmOk) {
        record->UserCallback.store(callback);
        record->UserExclusive.store(exclusive);
        record->User.store(user);
        if (notify != 0)
            record->Takeovers.fetch_add(1);
    }
    UnlockRecord(record);
    guard.unlock();
    // Posted after the lock: the window system takes locks of its own.
    if (notify != 0)
        WindowPostMessage(notify, MciNotifyPassing, notifyDevice, MciLosingUse);
    *userWord = user;
    return rc;
}

void ReleaseDevice(AudioDeviceRecord *record, uint64_t userWord)
{
    uint32_t slot = 0, generation = 0;
    if (record == nullptr || SessionProcessSlot(&slot, &generation) != HostOk)
        return;
    std::lock_guard<std::mutex> guard(SessionLock);
    LockRecord(record, ProcessWord(slot, generation));
    if (record->User.load() == userWord) {
        record->User.store(0);
        record->UserCallback.store(0);
        record->UserExclusive.store(0);
    }
    UnlockRecord(record);
}

