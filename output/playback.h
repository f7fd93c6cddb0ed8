// SPDX-License-Identifier: MIT
// The wave playback engine: one device, a player thread, the current wave.
#pragma once
#include "record/state.h"

uint32_t PlayAlarmWave(uint32_t alarmCode);
uint32_t LoadWaveOnDevice(uint32_t handle, void *memory, uint32_t owned, uint16_t volume);
uint32_t CloseWaveDevice(void);
void PlayerThread(void);
// Stops and closes the device when `handle` is the wave on it, so that its
// owner can close the handle and free its memory safely. Dispatcher thread.
void TakeWaveOffDevice(uint32_t handle);
// At the service's stop, on the dispatcher thread: a wave in play is stopped
// and the device closed, whichever wave it is, whether or not the player
// still runs.
void StopWaveDevice(void);
