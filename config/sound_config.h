// SPDX-License-Identifier: MIT
// The sound configuration: where the profile lives, the settings and entries
// read from it, and the one error record written to it. Runs on the
// dispatcher thread of the service process only.
#pragma once
#include <atomic>
#include <cstdint>

// Applications and keys of the profile.
#define AppAlarmSounds "VORN2_AlarmSounds"
#define AppAlarmSoundsData "VORN2_AlarmSoundsData"
#define AppAlarmSoundsError "VORN2_AlarmSoundsError"

struct SoundEntry {
    char FileName[260];      // "" = no sound configured
    char Description[260];
    uint16_t EntryVolume;    // 70 when the entry gives none
};

uint32_t GetMultimediaBase(char *buffer);            // buffer of 260 bytes; returns 0
uint32_t OpenSoundProfile(char *pathBuffer);         // buffer of 260 bytes; handle or 0
uint32_t ReadSoundsEnabled(void);                    // truth value
uint32_t ReadVolumeSettings(uint16_t *volume);       // truth value for ApplyVolumeToAll
// Fills `fileName` (260 bytes) and, when `volume` is given, the entry volume. Returns 0.
uint32_t ReadSoundEntry(uint32_t alarmCode, char *fileName, uint16_t *volume);
// Fills `description` (260 bytes) with the entry's description. Returns 0.
uint32_t ReadSoundDescription(uint32_t alarmCode, char *description);
// Fills `theme` (260 bytes) with the sound theme that `theme:ID` names are
// looked up in: the profile's "Theme" (default "desktop"), where "desktop"
// takes the theme the desktop publishes, else freedesktop. Returns 0.
uint32_t ReadSoundTheme(char *theme);
// The error record. Neither waits more than a few milliseconds for another
// process's lock on the profile; a write that did not go through (the lock
// held, a full disk, the profile at its cap) is kept and tried again by
// RetryPendingProfileWrite.
uint32_t WritePlayError(uint32_t number);
uint32_t DeletePlayError(void);
// Tries the kept write of the error record once more, without waiting for
// the lock; nothing when none is kept. Called after each request served and
// at stop.
void RetryPendingProfileWrite(void);

// The session segment in which the service publishes a device error it holds
// in memory only (not yet written to the profile), for `tolv error show`.
// Written only by the service process's dispatcher; any process may read.
#define HeldErrorSegmentName "error-record"
enum : uint32_t { HeldErrorRecordMagic = 0x454C4F54 };
struct HeldErrorRecord {
    uint32_t Magic;                         // HeldErrorRecordMagic; never changes
    std::atomic<uint32_t> HeldNumber;       // the error number not yet in the profile, 0 = none
    std::atomic<uint32_t> WriteResult;      // host result of the last try to write it
    std::atomic<uint32_t> ServiceProcessId; // the process that holds it
};
static_assert(sizeof(HeldErrorRecord) == 16, "HeldErrorRecord is four words");
