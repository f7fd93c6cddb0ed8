// SPDX-License-Identifier: MIT
// Tunes: the two constant tables, the tune loader and the tune player.
#pragma once
#include "record/state.h"

extern const uint16_t DurationTable[16];
extern const uint16_t PitchTable[63];

// Brings a note table up to date with the tune the code's entry names.
// `waveHandle` and `waveMemory` may be null. 1: the entry names a tune file and
// the tune given is current (possibly empty); 0: no tune file named, or it
// cannot be opened.
uint32_t LoadTuneSection(uint32_t alarmCode, TuneNote *notes, uint32_t *noteCount, uint16_t *tempo,
                         char *rememberedName, uint32_t *waveHandle, void **waveMemory);
// 1 when a tune was sounded to its end (answered before the first note), else 0.
uint32_t PlayTune(uint32_t alarmCode);

// Hook point for the loader's release of a slot's wave (the reset before a
// tune is read into a slot that held a wave). Null by default. The part that
// knows whether the waveform audio device still uses a cached wave sets it at
// service start; it is called with the handle and image about to be released
// and must make the device let go of them before it returns. The loader then
// closes the handle and frees the image.
typedef void (*TuneWaveReleaseProc)(uint32_t waveHandle, void *waveMemory);
extern TuneWaveReleaseProc TuneBeforeWaveRelease;
