// SPDX-License-Identifier: MIT
// The window system's own tones for warning, note and error.
#pragma once
#include <cstdint>

uint32_t PlayFallbackTone(uint32_t alarmCode);
