// SPDX-License-Identifier: MIT
// The preloaded sounds of alarm codes 3 to 6.
#pragma once
#include "record/state.h"

uint32_t RefreshSoundCache(uint32_t markEmptyFirst);
uint32_t FlushSoundCache(void);
uint32_t LoadCachedSound(uint32_t alarmCode);
// Reloads the slots whose entries name sound-theme ids when the theme in
// force changed (the desktop's name, the profile's Theme: seen at once) or,
// looked at every ThemeCheckIntervalMs at most, a folder of its chain did
// (the sound theme's cache rule). Runs on the dispatcher after a request's
// answer and sound or when its wait runs out, never on an alarm's way.
// After an alarm (`afterAlarm` 1) it reads nothing unless the folders are
// due: an alarm of a preloaded code costs no profile read, and a changed
// Theme setting comes with the request its edit raises.
// Returns the count of slots reloaded.
enum : int32_t { ThemeCheckIntervalMs = 5000 };
uint32_t CheckCachedThemeSounds(uint32_t afterAlarm);
