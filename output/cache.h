// SPDX-License-Identifier: MIT
// The preloaded sounds of alarm codes 3 to 6.
#pragma once
#include "record/state.h"

uint32_t RefreshSoundCache(uint32_t markEmptyFirst);
uint32_t FlushSoundCache(void);
uint32_t LoadCachedSound(uint32_t alarmCode);
