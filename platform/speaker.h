// The speaker. TOLV_SPEAKER selects the back end: pcspkr (the kernel's PC
// speaker input device), alsa[:PCM] (square wave on ALSA), log:FILE (appends
// "T F D" per tone: CLOCK_MONOTONIC ns at its start, Hz, ms; then waits the
// duration) or null (waits only). Default: pcspkr where the device exists,
// else alsa. The back end opens its device once and keeps it.
#pragma once
#include "platform/host.h"

enum : uint32_t { SpeakerSilenceHz = 32767 };

// Sounds `frequencyHz` for `durationMs` and returns when the tone has ended.
// 32767 Hz is silence. HostOk, or HostErrorIo when the back end failed (the
// call still lasts the duration).
HOST_API uint32_t SpeakerBeep(uint32_t frequencyHz, uint32_t durationMs);
