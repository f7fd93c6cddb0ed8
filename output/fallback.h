// SPDX-License-Identifier: MIT
// The window system's own tones for warning, note and error.
#pragma once
#include <cstdint>

uint32_t PlayFallbackTone(uint32_t alarmCode);
// How long PlayFallbackTone(alarmCode) sounds, in ms (0 when it sounds nothing).
uint32_t FallbackToneDurationMs(uint32_t alarmCode);
