// SPDX-License-Identifier: MIT
// The speaker. TOLV_SPEAKER selects the back end: pcspkr (the kernel's PC
// speaker input device), pulse[:SINK] (square wave as an event stream on the
// sound server), alsa[:PCM] (square wave on ALSA), log:FILE (appends "T F D"
// per tone: CLOCK_MONOTONIC ns when it began, Hz, ms; and "T cut" when
// SpeakerInterrupt ended that tone at T) or null (waits only).
// Unset: pcspkr where the device can be opened, else pulse when a sound
// server answers, else alsa. The PC speaker and the log are opened once and
// kept; the stream back ends let go of their device after a second without
// sound.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t { SpeakerSilenceHz = 32767 };

// Sounds `frequencyHz` for `durationMs` and returns when the tone has ended.
// 32767 Hz (and 0) is silence. Calls that follow one another at once, as the
// notes and gaps of a tune do, keep one schedule: each sound starts at the
// scheduled end of the one before and the call returns at its own scheduled
// end, so lateness never adds up. The stream back ends are heard a constant
// 20 ms behind that schedule. HostOk, or HostErrorIo when the back end
// failed (the call still lasts the duration). Any thread; tones never overlap.
HOST_API uint32_t SpeakerBeep(uint32_t frequencyHz, uint32_t durationMs) HOST_SYMBOL(SpeakerBeep);

// Picks the back end as the next tone would and opens its device without
// sounding. `name` (`nameSizeBytes`, may be null) receives what it uses:
// "pcspkr:/dev/input/...", "pulse", "pulse:SINK", "alsa", "alsa:PCM",
// "log:FILE", "null", or the unknown setting. HostOk when it can sound,
// HostErrorIo when not. Takes as long as a device open or a server connect
// (at most about 3 s); waits for a tone that plays.
HOST_API uint32_t SpeakerCheck(char *name, uint32_t nameSizeBytes) HOST_SYMBOL(SpeakerCheck);

// Truth value: `value` is a TOLV_SPEAKER setting of one of the forms
// pcspkr, pulse, pulse:SINK, alsa, alsa:PCM, log:FILE or null (null or ""
// is the unset default, also valid).
HOST_API uint32_t SpeakerSettingIsValid(const char *value) HOST_SYMBOL(SpeakerSettingIsValid);

// How many tones the log: back end of this process could not write (its
// file could not be opened or a write failed); `*firstResult` (may be null)
// receives the host result of the first loss. Any thread; never waits for
// a tone in progress.
HOST_API uint32_t SpeakerLostTones(uint32_t *firstResult) HOST_SYMBOL(SpeakerLostTones);

// Ends the sound in progress and any queued at once, on every back end (the
// PC speaker's tone is switched off, a stream drops what it queued), and
// makes every later SpeakerBeep of this process return at once, sounding
// nothing (HostOk), until SpeakerResume. For a stop that must not wait out
// a long tone. Any thread; does not wait for the tone's caller.
HOST_API void SpeakerInterrupt(void) HOST_SYMBOL(SpeakerInterrupt);
// Lets SpeakerBeep sound again after SpeakerInterrupt.
HOST_API void SpeakerResume(void) HOST_SYMBOL(SpeakerResume);

// Names the program that this process's next tones sound for, on back ends
// that tell a sound server (pulse: application.name,
// application.process.id, application.process.binary, event.id); null and
// 0 for TOLV's own. Each tone takes what was set when it was asked for.
HOST_API void SpeakerSetSource(const char *application, uint32_t processId, const char *binary, const char *eventId) HOST_SYMBOL(SpeakerSetSource);
