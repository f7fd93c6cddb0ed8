// SPDX-License-Identifier: MIT
// Inside the host only: the contract of the speaker's stream outputs (alsa,
// pulse). A stream output plays one mono signed 16-bit stream, native byte
// order, at the rate given at open; the speaker's stream thread renders the
// square waves and the silences between them as samples and hands them over.
// The stream thread owns the output: every entry below is called on that
// thread only, one at a time, on an ordinary stack of its own. No entry
// reports a partial success: HostOk, or HostErrorIo after which the stream
// thread calls Close and opens afresh for a later sound.
//
// Each output lives in a module of its own (libspeaker_alsa.so,
// libspeaker_pulse.so), so that only a process that sounds through ALSA or
// the server loads its library; each exports a function returning its
// record (SPEAKER_ALSA_SYMBOL, SPEAKER_PULSE_SYMBOL).
#pragma once
#include <cstdint>

struct SpeakerStreamOutput {
    const char *Name;   // "alsa", "pulse": as TOLV_SPEAKER names it

    // Opens a stream on `device` ("" = the output's default: ALSA's
    // "default" PCM, the server's default sink) with about `bufferFrames` of
    // queue, set up so that playing starts as soon as `startFrames` are
    // queued. May block while a device opens or a server connects, at most
    // about 2 s. HostOk; HostErrorIo when there is nothing to open.
    uint32_t (*Open)(const char *device, uint32_t rateHz, uint32_t bufferFrames, uint32_t startFrames);

    // Queues `count` frames after those queued before, starting the stream
    // when it is stopped. Blocks until all are queued: for `count` frames'
    // worth of time, less the room free in the queue. A stream that ran dry
    // is restarted with `startFrames` of silence first, so that what follows
    // never lands in stale data. HostOk; HostErrorIo when the device went
    // away or the server cannot be reached.
    uint32_t (*Write)(const int16_t *frames, uint32_t count);

    // Plays out what is queued and stops the stream, which stays open: the
    // next Write starts it again. Blocks for the queued time (at most about
    // bufferFrames' worth) plus the device's own latency. HostOk; HostErrorIo.
    uint32_t (*Drain)(void);

    // Lets go of the stream and its device at once; what is queued is
    // dropped. Never fails; harmless when nothing is open.
    void (*Close)(void);

    // Tells the open stream (and the next one) whose sounds follow: the
    // program's name, process id and executable, and the event id; null
    // and 0 for TOLV's own. Never blocks on a device. May be null (alsa).
    void (*Describe)(const char *application, uint32_t processId, const char *binary, const char *eventId);
};

#define SPEAKER_ALSA_MODULE "speaker_alsa"
#define SPEAKER_ALSA_SYMBOL "SpeakerAlsaOutput"
#define SPEAKER_PULSE_MODULE "speaker_pulse"
#define SPEAKER_PULSE_SYMBOL "SpeakerPulseOutput"
typedef const SpeakerStreamOutput *(*SpeakerOutputProc)(void);
typedef SpeakerOutputProc SpeakerPulseOutputProc;
