// SPDX-License-Identifier: MIT
// The tune loader and the tune player. The loader brings a note table (a
// cache slot's or the player's own) up to date with the tune file a code's
// entry names; the player sounds a tune on the speaker after answering the
// request. The file format and the tables are in format_tune.cpp.
#include "output/tune.h"
#include "platform/desktop/desktop_settings.h"

#include <cstring>

#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/format_tune.h"
#include "output/playback.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/speaker/speaker.h"
#include "record/handoff.h"

// A slot's wave may be the one on the device; the device lets go of it
// before the reset closes it.
static void TakeSlotWaveOffDevice(uint32_t waveHandle, void *) { TakeWaveOffDevice(waveHandle); }
TuneWaveReleaseProc TuneBeforeWaveRelease = TakeSlotWaveOffDevice;

// LoadTuneSection returns:
//   0 with only the note count set to 0: the entry names no tune file;
//   0 after the reset: the tune file cannot be opened;
//   1 touching nothing: the entry equals the remembered name (ignoring case);
//   1 after reading: the section's tune, or count 0 and no remembered name
//     when the file holds no such section.
uint32_t LoadTuneSection(uint32_t alarmCode, TuneNote *notes, uint32_t *noteCount, uint16_t *tempo,
                         char *rememberedName, uint32_t *waveHandle, void **waveMemory)
{
    char name[TextBufferBytes];
    ReadSoundEntry(alarmCode, name, nullptr);
    if (!IsTuneFileName(name)) {
        *noteCount = 0;
        return 0;
    }
    if (TextEqualNoCase(name, rememberedName))
        return 1;

    // Reset. The handle is closed before the image behind it is freed.
    *noteCount = 0;
    *tempo = 0;
    rememberedName[0] = 0;
    if (waveHandle && *waveHandle != 0 && TuneBeforeWaveRelease)
        TuneBeforeWaveRelease(*waveHandle, waveMemory ? *waveMemory : nullptr);
    if (waveHandle && *waveHandle != 0) {
        if (Local.MmioClose)
            Local.MmioClose(*waveHandle, 0);
        *waveHandle = 0;
    }
    if (waveMemory && *waveMemory) {
        MemoryFree(*waveMemory);
        *waveMemory = nullptr;
    }
    memset(notes, 0, sizeof(TuneNote) * TuneNoteCount);

    char path[TextBufferBytes], sectionName[TextBufferBytes];
    TuneSplitName(name, path, sectionName);
    FILE *file = FileOpenTextStream(path, TuneFileCapBytes);
    if (!file)
        return 0;
    TuneSection section;
    TuneParse(TuneReadStreamLine, file, sectionName, &section, nullptr);
    fclose(file);
    if (!section.Found)
        return 1;   // count 0 and no remembered name: the next call reads the file again
    memcpy(notes, section.Notes, sizeof section.Notes);
    *noteCount = section.NoteCount;
    *tempo = section.Tempo;
    TextCopy(rememberedName, TextBufferBytes, name);
    return 1;
}

uint32_t PlayTune(uint32_t alarmCode)
{
    // The desktop's event-sound switch off counts as EnableSounds FALSE.
    if (!Local.SoundsEnabled || !DesktopEventSoundsEnabled())
        return 0;

    TuneNote ownNotes[TuneNoteCount];
    uint32_t ownCount = 0;
    uint16_t ownTempo = 0;
    const TuneNote *notes = ownNotes;
    uint32_t count;
    uint16_t tempo;
    if (alarmCode >= CacheFirstCode && alarmCode < CacheFirstCode + CacheSlotCount) {
        const SoundCacheSlot *slot = &Local.Cache[alarmCode - CacheFirstCode];
        notes = slot->Notes;
        count = slot->NoteCount;
        tempo = slot->Tempo;
    } else {
        char remembered[TextBufferBytes] = "";
        memset(ownNotes, 0, sizeof ownNotes);
        if (!LoadTuneSection(alarmCode, ownNotes, &ownCount, &ownTempo, remembered, nullptr, nullptr))
            return 0;
        count = ownCount;
        tempo = ownTempo;
    }
    if (count == 0)
        return 0;
    if (count > TuneNoteCount)
        count = TuneNoteCount;

    // Answer first: the hook waits at most 200 ms, a tune lasts seconds.
    uint16_t factor = TuneLengthFactor(tempo);
    uint32_t lengthMs = 0;
    for (uint32_t i = 0; i < count; i++) {
        TuneSound sound;
        if (TunePlanSound(notes[i], factor, &sound))
            lengthMs += sound.DurationMs + sound.GapMs;
    }
    Shared->RequestHandled = 1;
    PostAnswerBeforeSlowWork(lengthMs);

    // A service told to stop cuts the tune between two sounds, so that its
    // stop never waits out the rest of a tune.
    for (uint32_t i = 0; i < count && !ServiceStopRequested(); i++) {
        TuneSound sound;
        if (!TunePlanSound(notes[i], factor, &sound))
            continue;
        SpeakerBeep(sound.FrequencyHz, sound.DurationMs);
        if (ServiceStopRequested())
            break;
        SpeakerBeep(TuneSilenceHz, sound.GapMs);
    }
    return 1;
}
