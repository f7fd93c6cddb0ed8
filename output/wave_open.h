// SPDX-License-Identifier: MIT
// Opening the wave file an entry names as a file-I/O element.
#pragma once
#include "record/state.h"

enum : uint32_t { WaveMemoryLimitBytes = 64000, WaveOpenFlags = 0x204 };

// `tuneCount` and `volume` may be null. See the result rules at the definition.
uint32_t OpenAlarmWave(uint32_t alarmCode, uint32_t *handle, void **memory, char *rememberedName,
                       uint32_t *tuneCount, uint32_t memoryAllowed, uint16_t *volume);
