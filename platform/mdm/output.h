// SPDX-License-Identifier: MIT
// The contract between the waveform audio device and its outputs. Each
// output (alsa, pulse, wav, null) is one file that fills one OutputOps record;
// the device knows only the record. A new output is a new file and one line
// in the table of outputs.cpp.
//
// A stream is one opened output for one format. Its life:
//
//   Open ─┬─> Write / WaitForRoom ... ─> Drain until done ─┐
//         │                           └─> Stop (stop, loss) ┴─> ready to play again
//         └─────────────────────────────────────────────────────> Close
//
// Threads. Open and Close run on a worker thread of the library's own with an
// ordinary stack (never on a caller's small one): Open for the device open,
// or a load that brings another format; Close when the device closes or is
// lost, or when a stream kept between plays expires. Write, WaitForRoom,
// Drain and Stop run on the device's play thread. One thread at a time uses a
// stream (the device's busy flag passes it from one to the next), so an
// output needs no lock of its own, except against threads it starts itself.
//
// Time. Nothing blocks for long, so that a stop or close ends a play within
// about a period: WaitForRoom and Drain return at once with the time to wait,
// which the play thread sleeps on its own wake-up; Write is called only with
// room reported and may then block at most about a period. Open may block up
// to MdmOutputWaitMs while a device another player is letting go of is busy,
// asking KeepTrying between tries; Close may block a few milliseconds.
//
// Results: 0, or an error number of mdm.h:
//   MdmErrorOutput      the output cannot be opened (no such device, server,
//                       file or format) or a write failed for good;
//   MdmErrorSoundServer no sound server answers (pulse);
//   MdmErrorOutputLost  the output went away mid-play (a sound server that
//                       ended): the play ends as when another user takes the
//                       device, and the stream may only be closed.
// A device that under-runs is no error: the output restarts it itself.
//
// Kept sounds. An output that can keep a sound of its own (pulse: the sound
// server's sample cache) fills the last five entries; the others leave them
// null. The device hands it the frames of a preloaded element once (Keep,
// on the caller's thread: it never waits on a server, the output does that
// work on a thread of its own), and a device opened with that element then
// plays it with one request and holds no stream (PlayKept, on the thread of
// the play command). A sound the output cannot play from its own store right
// now (not there yet, the server restarted) is played through a stream as
// any other.
#pragma once
#include <cstdint>

enum : uint32_t {
    OutputTargetBytes = 256,    // the text after "kind:" in TOLV_AUDIO
    OutputTextBytes = 128,      // descriptive properties (event id, description)
};

struct OutputRequest {
    char Target[OutputTargetBytes];    // empty: the output's default
    uint32_t RateHz, Channels;         // interleaved signed 16-bit frames in host order
    uint32_t LatencyUs;                // wanted queue length: how far writes may run ahead
    char EventId[OutputTextBytes];     // for sound servers: "alarm-8"; may be empty
    char Description[OutputTextBytes]; // for sound servers: what the sound is for; may be empty
    char ApplicationName[OutputTextBytes];  // for sound servers: the program it sounds for; may be empty
    char ProcessBinary[OutputTextBytes];    // ... its executable's name; may be empty
    uint32_t ProcessId;                     // ... its process id; 0 unsaid
    // Asked between tries at a busy device: 0 when the open should give up.
    uint32_t (*KeepTrying)(void *context);
    void *KeepTryingContext;
};

// A sound handed to an output to keep: its frames, and under which name.
struct OutputKept {
    uint32_t Key;                      // the file-I/O element it was read from
    char Name[OutputTextBytes];        // private to the session; a sound of the same name is replaced
    char Session[OutputTargetBytes];   // the session's runtime directory, shown beside it
    OutputRequest Request;             // format, target, event id and description
    int16_t *Frames;                   // from malloc; the output frees it
    uint64_t FrameCount;
};

// What every stream begins with; each output's own record follows it.
struct OutputStream {
    const struct OutputOps *Ops;
    OutputRequest Request;             // what it was opened with, to match a later open
    uint32_t PeriodFrames;             // the frames one Write should carry
};

struct OutputOps {
    const char *Kind;   // "alsa", "pulse", "wav", "null"
    // How long a stream that played to its end may be kept ready after its
    // device closed, for the next play of the same format: 0 not at all.
    // Short for a device (it is held meanwhile), longer for a server stream
    // that holds none while it waits (corked).
    uint32_t KeepMs;
    // Opens a stream for the request: 0 with *stream set, or an error with
    // *stream null. Called on a worker thread; may block as said above.
    uint32_t (*Open)(const OutputRequest *request, OutputStream **stream);
    // The time until `frames` frames can be written without blocking: 0 when
    // they can now. Play thread, and also asked with `frames` 0 whether a
    // kept stream still lives before it is taken again; never blocks. 0 or
    // an error.
    uint32_t (*WaitForRoom)(OutputStream *stream, uint32_t frames, int64_t *waitNs);
    // Writes `frames` frames (at most PeriodFrames). Play thread; blocks at
    // most about a period. 0 or an error.
    uint32_t (*Write)(OutputStream *stream, const int16_t *samples, uint32_t frames);
    // After the last Write: starts the stream if it has not started and gives
    // the time until the last frame has sounded; 0 when it has, and the stream
    // is then ready to play again. Play thread; blocks at most about a period.
    uint32_t (*Drain)(OutputStream *stream, int64_t *leftNs);
    // Drops what is queued, at once; the stream is ready to play again.
    // Play thread; never fails.
    void (*Stop)(OutputStream *stream);
    // Closes and frees the stream. Worker thread; may block a few ms.
    void (*Close)(OutputStream *stream);
    // For outputs that tell a sound server what they play (null for others):
    // a stream kept or loaded again for another sound takes the request's
    // EventId and Description. Open's or load's thread, between plays;
    // never blocks.
    void (*Rename)(OutputStream *stream, const OutputRequest *request);

    // ---- Kept sounds (null for outputs without a store of their own) ----
    // Takes the sound (and its frames, also on failure) and stores it at the
    // server when it can, later if not now. Any thread; never waits on a
    // server. 0 or MdmErrorResources.
    uint32_t (*Keep)(const OutputKept *sound);
    // Drops the sound kept for `key` and removes it from the store, unless a
    // newer sound of the same name replaced it. Any thread; never waits on a
    // server.
    void (*Forget)(uint32_t key);
    // 1 when the sound kept for `key` can be played from the store now.
    // Any thread; never waits.
    uint32_t (*IsKept)(uint32_t key);
    // Starts the kept sound at `levelPercent` with the request's event
    // properties, on the request's target: 0 with `*play` set, or
    // MdmErrorOutput when it is not in the store (the caller then plays a
    // stream). The play command's thread; never waits on a server.
    uint32_t (*PlayKept)(uint32_t key, const OutputRequest *request, uint32_t levelPercent, uint32_t *play);
    // With `stop` 0: the time the play may still take (0 when it has ended,
    // which also lets go of it) or MdmErrorOutputLost (the server ended; let
    // go of too). With `stop` 1: ends it at once and lets go of it; 0.
    uint32_t (*KeptPlayLeft)(uint32_t play, uint32_t stop, int64_t *leftNs);
};

extern const OutputOps AlsaOutput, PulseOutput, WavOutput, NullOutput;
