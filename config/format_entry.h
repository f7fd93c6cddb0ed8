// SPDX-License-Identifier: MIT
// Pure parts of the sound configuration: splitting a profile entry value into
// its SoundEntry, and the multimedia base and profile path built from the
// environment's value. No profile, no environment, no globals.
#pragma once
#include <cstdint>

#include "config/sound_config.h"

enum : uint32_t {
    EntryFieldBytes = 260,        // file name and description
    EntryVolumeTextBytes = 12,    // volume text
    EntryDefaultVolume = 70,
};

#define ProfileFileName "\\VORN.INI"
#define DefaultMultimediaBase "C:\\"

// Splits `value` (any length) at its "#" separators into `entry`. `keyText` is
// the description when the value holds no "#". Each field is trimmed of spaces
// at both ends and then cut to its field (259 characters for the file name and
// the description, 11 for the volume text), whole characters only, with
// spaces the cut leaves at the end trimmed again; so an overlong field never
// overflows and a field that fits is exactly what the value holds.
void SplitSoundEntry(const char *value, const char *keyText, SoundEntry *entry);

// Fills `base` (260 bytes) from the value of the environment's "MMBASE"
// (null when absent): the text before the first ";" (separator search
// stepping over double-byte characters), cut to 259 characters; "C:\" when
// absent.
void MultimediaBaseFromValue(const char *value, char *base);

// Writes base + "\VORN.INI" into `path` (260 bytes). Returns 1 when it fits;
// 0 when the base is over 250 characters, with `path` left empty, so that a
// base too long to name the profile opens nothing rather than a cut path.
uint32_t BuildProfilePath(const char *base, char *path);
