// SPDX-License-Identifier: MIT
// The preloaded sounds of alarm codes 3 to 6: each slot holds a tune read
// into its note table or a wave opened as a file-I/O element, so that these
// alarms sound without a profile read or a file open.
#include "output/cache.h"
#include "config/sound_config.h"
#include "output/playback.h"
#include "output/tune.h"
#include "output/wave_open.h"
#include "platform/kernel/kernel.h"
#include "record/state.h"

static SoundCacheSlot *SlotOf(uint32_t alarmCode)
{
    if (alarmCode < CacheFirstCode || alarmCode >= CacheFirstCode + CacheSlotCount)
        return nullptr;
    return &Local.Cache[alarmCode - CacheFirstCode];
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
        }
    if (Local.SoundsEnabled == 1)
        for (uint32_t code = CacheFirstCode; code < CacheFirstCode + CacheSlotCount; code++)
            LoadCachedSound(code);
    else
        FlushSoundCache();
    return 0;
}
