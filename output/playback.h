// SPDX-License-Identifier: MIT
// The wave playback engine: one device, a player thread, the current wave.
#pragma once
#include "record/state.h"

uint32_t PlayAlarmWave(uint32_t alarmCode);
// Loads a wave onto the device under PlaybackMutex: 0 or the device's
// error. With `wakePlayer`, the player is woken as soon as the mutex is
// held, so that its wake-up passes while the wave is loaded; it plays only
// once the load has let the mutex go, and finds no device when it failed.
uint32_t LoadWaveOnDevice(uint32_t handle, void *memory, uint32_t owned, uint16_t volume, uint32_t wakePlayer);
uint32_t CloseWaveDevice(void);
void PlayerThread(void);
// Dispatcher thread, at the start of an alarm: wakes the player ahead of the
// load when the code plays a preloaded wave (1 then). EndPlayerWakeAhead at
// the request's end, whatever it sounded.
uint32_t WakePlayerAhead(uint32_t alarmCode);
void EndPlayerWakeAhead(void);
// Stops and closes the device when `handle` is the wave on it, so that its
// owner can close the handle and free its memory safely. Dispatcher thread.
void TakeWaveOffDevice(uint32_t handle);
// At the service's stop, on the dispatcher thread: a wave in play is stopped
// and the device closed, whichever wave it is, whether or not the player
// still runs.
void StopWaveDevice(void);
// Who raised the alarm about to be served: the raiser the hand-over names,
// when it is a live process of this user, and whether an X bell of the
// shell's bridge raised it. Dispatcher thread, before the alarm's answer
// (the raiser still waits for it then).
void TakeAlarmSource(void);
// Tells the speaker's sound-server stream whose the next tones are: the
// alarm taken last, with the event id of code `alarmCode`. Before the
// alarm's answer (a mutex and a copy).
void TellSpeakerSource(uint32_t alarmCode);
