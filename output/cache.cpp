// SPDX-License-Identifier: MIT
// The preloaded sounds of alarm codes 3 to 6: each slot holds a tune read
// into its note table or a wave opened as a file-I/O element, so that these
// alarms sound without a profile read or a file open.
#include "output/cache.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/playback.h"
#include "output/tune.h"
#include "output/wave_open.h"
#include "platform/kernel/kernel.h"
#include "record/state.h"

#include <cstring>
#include <time.h>

static SoundCacheSlot *SlotOf(uint32_t alarmCode)
{
    if (alarmCode < CacheFirstCode || alarmCode >= CacheFirstCode + CacheSlotCount)
        return nullptr;
    return &Local.Cache[alarmCode - CacheFirstCode];
}

// Hands a newly opened slot wave to the media control library, which keeps
// it where its output can (a sound server's own cache), so the alarm plays
// it with one request. Its result does not matter: a wave not kept plays as
// any other.
static void PreloadSlotWave(uint32_t alarmCode, SoundCacheSlot *slot)
{
    if (slot->WaveHandle == 0 || slot->WaveHandle == slot->PreloadedHandle || Local.PreloadElement == nullptr)
        return;
    char eventId[NumberBufferBytes + 8] = "alarm-";
    TextFromInteger(int32_t(alarmCode), eventId + 6);
    Local.PreloadElement(slot->WaveHandle, eventId, slot->Description);
    slot->PreloadedHandle = slot->WaveHandle;
}

// The slots whose entries name sound-theme ids (bit code - 3), found when
// each is loaded: only they can change with the theme, so with none the
// check after an alarm looks at nothing (a preloaded alarm then makes no
// file-system call at all).
static uint32_t ThemeSlotMask;

static void NoteThemeSlot(uint32_t alarmCode)
{
    char fileName[TextBufferBytes];
    ReadSoundEntry(alarmCode, fileName, nullptr);
    uint32_t bit = 1u << (alarmCode - CacheFirstCode);
    if (SoundThemeEntryId(fileName) != nullptr)
        ThemeSlotMask |= bit;
    else
        ThemeSlotMask &= ~bit;
}

uint32_t LoadCachedSound(uint32_t alarmCode)
{
    SoundCacheSlot *slot = SlotOf(alarmCode);
    if (slot == nullptr)
        return 1;
    // Both loaders take a slot's wave off the device before they close it.
    if (LoadTuneSection(alarmCode, slot->Notes, &slot->NoteCount, &slot->Tempo, slot->FileName, &slot->WaveHandle,
                        &slot->WaveMemory) != 1)
        OpenAlarmWave(alarmCode, &slot->WaveHandle, &slot->WaveMemory, slot->FileName, &slot->NoteCount, 1,
                      &slot->WaveVolume);
    // A slot holding nothing never remembers a name, so the next load of
    // any file reads it again.
    if (slot->NoteCount == 0 && slot->WaveHandle == 0)
        slot->FileName[0] = '\0';
    ReadSoundDescription(alarmCode, slot->Description);
    PreloadSlotWave(alarmCode, slot);
    NoteThemeSlot(alarmCode);
    return 1;
}

uint32_t FlushSoundCache(void)
{
    if (Local.MmioClose == nullptr)
        return 0;
    for (SoundCacheSlot &slot : Local.Cache) {
        // A cached wave may be the one on the device.
        TakeWaveOffDevice(slot.WaveHandle);
        if (slot.WaveHandle != 0)
            Local.MmioClose(slot.WaveHandle, 0);
        slot.WaveHandle = 0;
        // The handle is always closed before its memory image is freed.
        if (slot.WaveMemory != nullptr)
            MemoryFree(slot.WaveMemory);
        slot.WaveMemory = nullptr;
        slot.NoteCount = 0;
        slot.FileName[0] = '\0';
        slot.PreloadedHandle = 0;
    }
    return 1;
}

uint32_t RefreshSoundCache(uint32_t markEmptyFirst)
{
    if (Local.MmioClose == nullptr)
        return 0;
    Local.SoundsEnabled = ReadSoundsEnabled();
    if (markEmptyFirst == 1)
        for (SoundCacheSlot &slot : Local.Cache) {
            slot.WaveHandle = 0;
            slot.WaveMemory = nullptr;
            slot.NoteCount = 0;
            slot.FileName[0] = '\0';
            slot.PreloadedHandle = 0;
        }
    if (Local.SoundsEnabled == 1)
        for (uint32_t code = CacheFirstCode; code < CacheFirstCode + CacheSlotCount; code++)
            LoadCachedSound(code);
    else
        FlushSoundCache();
    return 0;
}

// ---- Theme changes ----------------------------------------------------------------------

// What the slots were last loaded against.
static int64_t ThemeCheckedMs = -1;
static uint64_t ThemeStampSeen;
static char ThemeSeen[TextBufferBytes];

static int64_t NowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t CheckCachedThemeSounds(uint32_t afterAlarm)
{
    int64_t now = NowMs();
    bool first = ThemeCheckedMs < 0;
    bool due = first || now - ThemeCheckedMs >= ThemeCheckIntervalMs;
    if (afterAlarm && (!due || ThemeSlotMask == 0))
        return 0;
    // The name in force is one profile read (the request's snapshot); the
    // folders are looked at only when due.
    char theme[TextBufferBytes];
    ReadSoundTheme(theme);
    bool renamed = strcmp(theme, ThemeSeen) != 0;
    if (!due && !renamed)
        return 0;
    uint64_t stamp = SoundThemeStamp(theme);
    ThemeCheckedMs = now;
    bool changed = renamed || stamp != ThemeStampSeen;
    TextCopy(ThemeSeen, sizeof ThemeSeen, theme);
    ThemeStampSeen = stamp;
    // The first look only learns what the start loaded against.
    if (first || !changed || Local.MmioClose == nullptr || Local.SoundsEnabled != 1)
        return 0;
    uint32_t reloaded = 0;
    for (uint32_t code = CacheFirstCode; code < CacheFirstCode + CacheSlotCount; code++) {
        char fileName[TextBufferBytes];
        ReadSoundEntry(code, fileName, nullptr);
        if (SoundThemeEntryId(fileName) == nullptr)
            continue;
        // A forgotten name makes the loader resolve and open it afresh.
        Local.Cache[code - CacheFirstCode].FileName[0] = '\0';
        LoadCachedSound(code);
        reloaded++;
    }
    return reloaded;
}
