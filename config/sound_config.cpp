// SPDX-License-Identifier: MIT
// The sound configuration as the service reads it: the profile path, the
// enable flag, the volumes, one code's entry, and the error record. Every
// read passes the current profile handle, whatever it is, and a fixed buffer
// of the size the profile layout gives; nothing is kept between calls.
#include "config/sound_config.h"
#include "platform/desktop/desktop_settings.h"

#include "config/format_entry.h"
#include "config/format_text.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "platform/profile/profile.h"
#include "platform/window/window.h"
#include "record/state.h"

#include <atomic>

// Reads one setting into `buffer` and makes sure it is terminated whatever the
// store did; returns the store's result.
static uint32_t ReadSetting(const char *application, const char *key, const char *defaultValue, char *buffer,
                            uint32_t sizeBytes)
{
    buffer[0] = 0;
    uint32_t length = ProfileReadString(Local.ProfileHandle, application, key, defaultValue, buffer, sizeBytes);
    buffer[sizeBytes - 1] = 0;
    return length;
}

static void MapHeldErrorRecord(void);

uint32_t GetMultimediaBase(char *buffer)
{
    const char *value = nullptr;
    if (EnvironmentLookup("MMBASE", &value) != HostOk)
        value = nullptr;
    MultimediaBaseFromValue(value, buffer);
    return 0;
}

uint32_t OpenSoundProfile(char *pathBuffer)
{
    char base[TextBufferBytes];
    GetMultimediaBase(base);
    MapHeldErrorRecord();
    if (!BuildProfilePath(base, pathBuffer))
        return 0;
    return ProfileOpen(WindowQueryAnchor(WindowDesktop), pathBuffer);
}

uint32_t ReadSoundsEnabled(void)
{
    char text[TextBufferBytes];
    ReadSetting(AppAlarmSoundsData, "EnableSounds", "TRUE", text, sizeof text);
    return TextEqualNoCase(text, "TRUE");
}

uint32_t ReadVolumeSettings(uint16_t *volume)
{
    char text[TextBufferBytes];
    ReadSetting(AppAlarmSoundsData, "Volume", "70", text, sizeof text);
    *volume = uint16_t(uint32_t(TextToInteger(text)) & 0xFFFF);
    uint32_t length = ReadSetting(AppAlarmSoundsData, "ApplyVolumeToAll", "TRUE", text, sizeof text);
    return length != 0 && TextEqualNoCase(text, "TRUE");
}

// Reads the entry of `alarmCode` under [VORN2_AlarmSounds] and splits it
// into its file name, description and volume.
static void ReadSplitSoundEntry(uint32_t alarmCode, SoundEntry *entry)
{
    char key[NumberBufferBytes];
    TextFromInteger(int32_t(alarmCode), key);
    char value[EntryBufferBytes];
    ReadSetting(AppAlarmSounds, key, " ", value, sizeof value);
    SplitSoundEntry(value, key, entry);
}

uint32_t ReadSoundEntry(uint32_t alarmCode, char *fileName, uint16_t *volume)
{
    SoundEntry entry;
    ReadSplitSoundEntry(alarmCode, &entry);
    TextCopy(fileName, TextBufferBytes, entry.FileName);
    if (volume)
        *volume = entry.EntryVolume;
    return 0;
}

uint32_t ReadSoundDescription(uint32_t alarmCode, char *description)
{
    SoundEntry entry;
    ReadSplitSoundEntry(alarmCode, &entry);
    TextCopy(description, TextBufferBytes, entry.Description);
    return 0;
}

uint32_t ReadSoundTheme(char *theme)
{
    char value[TextBufferBytes];
    ReadSetting(AppAlarmSoundsData, "Theme", DesktopThemeKeyword, value, sizeof value);
    TextTrimSpaces(value);
    DesktopSoundSettings desktop;
    DesktopSettingsCurrent(&desktop);
    DesktopThemeInForce(value, &desktop, theme, TextBufferBytes, nullptr, 0);
    return 0;
}

// ---- The error record ------------------------------------------------------------------
// The first device error must not be lost. The service never waits for
// another process's lock on the profile (an editor stopped mid-write would
// stall every alarm): a write waits a few milliseconds for it. A write that
// fails for any reason (the lock held, a full disk, the profile at its cap)
// leaves the profile as it is and is kept here, tried again after each
// request the dispatcher serves and once more at stop, until it goes
// through. A later write of the record replaces the kept one, as it would
// have replaced the key. While a number is kept it is also published in
// the session's "error-record" segment, mapped when the profile is opened
// (before any disk can have filled), so `tolv error show` can say that it
// is held in memory only.

enum : int32_t { ErrorWriteWaitMs = 5 };
enum : uint32_t { ErrorWriteNone = 0, ErrorWriteNumber = 1, ErrorWriteDelete = 2 };

static std::atomic<uint32_t> PendingErrorWrite{ErrorWriteNone};
static std::atomic<uint32_t> PendingErrorNumber{0};
static HeldErrorRecord *HeldRecord;   // null when the segment could not be mapped

static void MapHeldErrorRecord(void)
{
    if (HeldRecord != nullptr)
        return;
    static const HeldErrorRecord image = {HeldErrorRecordMagic, 0, 0, 0};
    void *address = nullptr;
    uint32_t segment = 0, fresh = 0;
    if (SegmentMap(HeldErrorSegmentName, sizeof(HeldErrorRecord), &image, &address, &segment, &fresh) == HostOk)
        HeldRecord = static_cast<HeldErrorRecord *>(address);
}

static void PublishHeldError(uint32_t number, uint32_t result)
{
    if (HeldRecord == nullptr)
        return;
    HeldRecord->WriteResult.store(result);
    HeldRecord->HeldNumber.store(number);
    uint32_t self = 0;
    ProcessId(&self);
    HeldRecord->ServiceProcessId.store(number ? self : 0);
}

// Writes (or with `number` null deletes) the key, keeping the write for
// later when it does not go through.
static void WriteErrorRecord(const uint32_t *number, int32_t waitMs)
{
    char text[NumberBufferBytes];
    if (number)
        TextFromInteger(int32_t(*number), text);
    uint32_t rc = ProfileWriteStringWithin(Local.ProfileHandle, AppAlarmSoundsError, "Error", number ? text : nullptr,
                                           waitMs);
    // A record that can never be stored as a line is not worth keeping.
    if (rc != HostOk && rc != HostErrorInvalidParameter) {
        if (number)
            PendingErrorNumber.store(*number);
        PendingErrorWrite.store(number ? ErrorWriteNumber : ErrorWriteDelete);
        PublishHeldError(number ? *number : 0, rc);
    } else {
        PendingErrorWrite.store(ErrorWriteNone);
        PublishHeldError(0, rc);
    }
}

uint32_t WritePlayError(uint32_t number)
{
    WriteErrorRecord(&number, ErrorWriteWaitMs);
    return 0;
}

uint32_t DeletePlayError(void)
{
    WriteErrorRecord(nullptr, ErrorWriteWaitMs);
    return 0;
}

void RetryPendingProfileWrite(void)
{
    uint32_t pending = PendingErrorWrite.load();
    if (pending == ErrorWriteNumber) {
        uint32_t number = PendingErrorNumber.load();
        WriteErrorRecord(&number, 0);
    } else if (pending == ErrorWriteDelete) {
        WriteErrorRecord(nullptr, 0);
    }
}
