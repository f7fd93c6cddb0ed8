// SPDX-License-Identifier: MIT
// Previews of a sound that is not configured yet (a theme sound or a file
// picked in the change dialog), played by the window's own process: a tune
// on the speaker with the player's plan of each note, anything else as a
// wave through the media control library, both loaded as the service loads
// them. A configured code is never previewed here: its Play button raises
// the code, so the service sounds it on its own outputs.
#pragma once
#include <cstdint>

enum : uint32_t { PreviewReasonBytes = 600 };

// Starts playing `fileName` (a sound entry's file name: theme:ID, a tune
// with its section, a wave) at `volume` (0 to 100) on a thread of its own,
// stopping a preview still playing first. Returns 1 when it started; 0 with
// the checker's reason in `reason` when the name cannot be sounded.
uint32_t PreviewStart(const char *fileName, uint32_t volume, char *reason);
// Truth value: a preview is playing.
uint32_t PreviewPlaying(void);
