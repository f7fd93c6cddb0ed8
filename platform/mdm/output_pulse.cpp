// SPDX-License-Identifier: MIT
// The pulse output: a playback stream on the desktop's sound server
// (PulseAudio, or PipeWire's Pulse server), on the sink named ("pulse:SINK")
// or the server's default, with the properties of an event sound
// (media.role "event", application, event.id, event.description,
// media.name), so the desktop's alert volume, event mute and do-not-disturb
// apply to it. libpulse's asynchronous API, on a threaded main loop: the
// loop's own thread runs the callbacks; ours lock the loop for each call.
//
// One connection per process, made at the first open and kept (it holds no
// device). The keeper thread makes it, and makes it afresh after the server
// dropped it, so an open (on the dispatcher's path) waits for a connection
// one short bound at most, and not at all while an attempt that already
// took longer is still waiting on a server that does not answer; it then
// fails with MdmErrorSoundServer. A stream's creation shares that bound. A stream is corked
// between plays, so it holds no sink awake while it is kept. Small buffering:
// a target length of 60 ms, prebuffering of one 5 ms request, so the first
// sample sounds as soon as the first period is written. A stream that
// fails mid-play (the server ended) gives MdmErrorOutputLost.
//
// Kept sounds live in the server's sample cache: uploaded under their
// session-private name by the loop's callbacks as soon as a connection is
// there (a keeper thread of ours connects when none is, also after the
// server restarted, and then uploads every kept sound again), played with
// one play-sample request carrying the event properties and the volume, and
// removed when forgotten. Before the process exits it waits a little for
// the removals it sent, so a stopped service leaves nothing behind.
#include "platform/mdm/internal.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

enum : uint32_t {
    PulseConnectWaitMs = 2000,   // for the server's answer to a connect (the keeper's wait)
    PulseOpenWaitMs = 300,       // an open's whole wait: a connection, then its stream
    PulsePeriodMs = 5,
    PulseMinLatencyUs = 60000,   // the server's queue: the start waits for one period only, so
                                 // a deeper queue costs no delay and rides out a busy machine
};

struct PulseConnection {
    std::mutex Lock;                   // held by whoever connects; taken before the loop's lock
    std::mutex LoopLock;               // guards the creation of Loop; never held while waiting
    std::atomic<pa_threaded_mainloop *> Loop;   // created once, runs for the life of the process
    // The fields below are guarded by the loop's lock.
    pa_context *Context;               // null, or the current connection
    uint32_t Serial;                   // counts the connections made; a kept sound names its own
    uint32_t Wanted;                   // an open asked for a connection: the keeper keeps one
    uint32_t Connecting;               // the keeper's attempt waits on the server
    int64_t ConnectingSinceNs;
    uint32_t AttemptsDone;             // counts the keeper's finished attempts
    uint32_t LastAttemptUnanswered;    // it ran out of time: something listens but does not speak
};
// Never destroyed: the loop's thread may still run at exit.
static PulseConnection &Pulse = *new PulseConnection();

struct PulseStream {
    OutputStream Base;
    pa_stream *Stream;
    size_t FrameBytes;
    pa_operation *Draining;            // the drain asked for, until it completes
    uint32_t Written;                  // frames written since the stream was last empty
    uint32_t Corked;                   // between plays: the server may suspend its sink
    uint32_t StalledOn;                // its creation outlasted the open's bound
};

// With the loop locked: corks or uncorks the stream, without waiting (the
// server takes it in order with the writes that follow).
static void Cork(PulseStream *s, uint32_t corked)
{
    if (s->Corked == corked)
        return;
    pa_operation *o = pa_stream_cork(s->Stream, int(corked), nullptr, nullptr);
    if (o)
        pa_operation_unref(o);
    s->Corked = corked;
}

// ---- Waiting on the loop ------------------------------------------------------------------

static void SignalLoop(void *) { pa_threaded_mainloop_signal(Pulse.Loop, 0); }
static void WakeKeeper(void);
static void ContextStateChanged(pa_context *c, void *)
{
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && c == Pulse.Context)
        WakeKeeper();   // the server went away: connect again, and store the kept sounds again
    SignalLoop(nullptr);
}
static void StreamStateChanged(pa_stream *, void *) { SignalLoop(nullptr); }
static void TimeUp(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *flag)
{
    *static_cast<uint32_t *>(flag) = 1;
    SignalLoop(nullptr);
}

// With the loop locked: waits until `done(arg)` or `timeoutMs`; 1 when done.
static uint32_t WaitOnLoop(uint32_t (*done)(void *), void *arg, uint32_t timeoutMs)
{
    if (done(arg))
        return 1;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(Pulse.Loop);
    uint32_t timedOut = 0;
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(timeoutMs) * 1000);
    pa_time_event *timer = api->time_new(api, &when, TimeUp, &timedOut);
    while (!done(arg) && !timedOut)
        pa_threaded_mainloop_wait(Pulse.Loop);
    api->time_free(timer);
    return done(arg);
}

static uint32_t IsContextSettled(void *c)
{
    pa_context_state_t s = pa_context_get_state(static_cast<pa_context *>(c));
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
}

static uint32_t IsStreamSettled(void *s)
{
    pa_stream_state_t state = pa_stream_get_state(static_cast<pa_stream *>(s));
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

// ---- The connection -------------------------------------------------------------------------

static void ConnectionMade(void);

// The loop, started at the first need. 0 or MdmErrorSoundServer.
static uint32_t EnsureLoop(void)
{
    if (Pulse.Loop.load() != nullptr)
        return MdmOk;
    std::lock_guard<std::mutex> guard(Pulse.LoopLock);
    if (Pulse.Loop.load() != nullptr)
        return MdmOk;
    pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
    if (loop == nullptr || pa_threaded_mainloop_start(loop) < 0) {
        if (loop)
            pa_threaded_mainloop_free(loop);
        return MdmErrorSoundServer;
    }
    Pulse.Loop.store(loop);
    return MdmOk;
}

// With Pulse.Lock and the loop locked, on the keeper's thread: a ready
// connection, made afresh when there is none or the server dropped it.
// 0 or MdmErrorSoundServer.
static uint32_t Connect(void)
{
    if (Pulse.Context && pa_context_get_state(Pulse.Context) == PA_CONTEXT_READY)
        return MdmOk;
    if (Pulse.Context) {
        pa_context_disconnect(Pulse.Context);
        pa_context_unref(Pulse.Context);
        Pulse.Context = nullptr;
    }
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "TOLV");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.tolv.TOLV");
    pa_context *c = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(Pulse.Loop), "TOLV", props);
    pa_proplist_free(props);
    if (c == nullptr)
        return MdmErrorSoundServer;
    pa_context_set_state_callback(c, ContextStateChanged, nullptr);
    Pulse.Connecting = 1;
    Pulse.ConnectingSinceNs = MonotonicNs();
    // No autospawn: a desktop without a server gets the error, not a new server.
    uint32_t started = pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    uint32_t settled = started && WaitOnLoop(IsContextSettled, c, PulseConnectWaitMs);
    uint32_t ready = settled && pa_context_get_state(c) == PA_CONTEXT_READY;
    Pulse.Connecting = 0;
    Pulse.LastAttemptUnanswered = started && !settled;
    Pulse.AttemptsDone++;
    // An open may wait for this attempt's end.
    pa_threaded_mainloop_signal(Pulse.Loop, 0);
    if (!ready) {
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
        return MdmErrorSoundServer;
    }
    Pulse.Context = c;
    Pulse.Serial++;
    ConnectionMade();
    return MdmOk;
}

static void CopyText(pa_proplist *props, const char *key, const char *value)
{
    if (value && value[0])
        pa_proplist_sets(props, key, value);
}

// The name the server shows for a sound: its description, else its event id.
static const char *MediaName(const OutputRequest *request)
{
    return request->Description[0] ? request->Description : request->EventId[0] ? request->EventId : "TOLV alarm";
}

// Whose sound it is: the program that raised the alarm, else TOLV.
static void SourceProperties(pa_proplist *props, const OutputRequest *request)
{
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, request->ApplicationName[0] ? request->ApplicationName : "TOLV");
    if (request->ApplicationName[0] == 0)
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.tolv.TOLV");
    CopyText(props, PA_PROP_APPLICATION_PROCESS_BINARY, request->ProcessBinary);
    if (request->ProcessId != 0)
        pa_proplist_setf(props, PA_PROP_APPLICATION_PROCESS_ID, "%u", request->ProcessId);
}

// What every sound of ours tells the server, a stream or a cached sample's
// play alike: an event sound, whose it is and what it is for.
static pa_proplist *EventProperties(const OutputRequest *request)
{
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    SourceProperties(props, request);
    CopyText(props, PA_PROP_EVENT_ID, request->EventId);
    CopyText(props, PA_PROP_EVENT_DESCRIPTION, request->Description);
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, MediaName(request));
    return props;
}

// ---- The output ----------------------------------------------------------------------------

static uint32_t StartKeeper(void);
static uint32_t IsConnected(void);

// With the loop locked: waits for the keeper's connection until `deadlineNs`,
// not at all while its attempt has already waited past an open's bound.
// 0 or MdmErrorSoundServer.
static uint32_t AwaitConnection(int64_t deadlineNs)
{
    if (IsConnected())
        return MdmOk;
    Pulse.Wanted = 1;
    if (Pulse.Connecting && MonotonicNs() - Pulse.ConnectingSinceNs > int64_t(PulseOpenWaitMs) * 1000000)
        return MdmErrorSoundServer;
    // A server that did not answer the last attempt is tried again by the
    // keeper alone; one that refused at once is cheap to try now.
    if (!Pulse.Connecting && Pulse.LastAttemptUnanswered) {
        WakeKeeper();
        return MdmErrorSoundServer;
    }
    // Ours is the attempt in flight, or the next one the keeper makes.
    uint32_t until = Pulse.AttemptsDone + (Pulse.Connecting ? 1 : 0) + 1;
    if (!Pulse.Connecting)
        WakeKeeper();
    int64_t leftMs = (deadlineNs - MonotonicNs()) / 1000000;
    struct Wait {
        uint32_t Until;
    } wait = {until};
    WaitOnLoop(
        [](void *arg) -> uint32_t {
            return IsConnected() || Pulse.AttemptsDone >= static_cast<Wait *>(arg)->Until;
        },
        &wait, leftMs > 0 ? uint32_t(leftMs) : 0);
    return IsConnected() ? MdmOk : MdmErrorSoundServer;
}

// With the loop locked: the connection answered its stream's creation in no
// time; it is dropped, and the keeper makes a new one off the open's path.
static void DropStalledConnection(void)
{
    if (Pulse.Context == nullptr)
        return;
    pa_context_set_state_callback(Pulse.Context, nullptr, nullptr);
    pa_context_disconnect(Pulse.Context);
    pa_context_unref(Pulse.Context);
    Pulse.Context = nullptr;
    WakeKeeper();
}

static uint32_t PulseOpen(const OutputRequest *request, OutputStream **stream)
{
    *stream = nullptr;
    if (EnsureLoop() != MdmOk || StartKeeper() != MdmOk)
        return MdmErrorSoundServer;
    int64_t deadlineNs = MonotonicNs() + int64_t(PulseOpenWaitMs) * 1000000;
    PulseStream *s = new (std::nothrow) PulseStream();
    if (s == nullptr)
        return MdmErrorOutput;
    s->FrameBytes = size_t(request->Channels) * sizeof(int16_t);
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = AwaitConnection(deadlineNs);
    pa_sample_spec spec = {PA_SAMPLE_S16NE, request->RateHz, uint8_t(request->Channels)};
    if (rc == MdmOk) {
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        pa_proplist *props = EventProperties(request);
        const char *name = MediaName(request);
        s->Stream = pa_stream_new_with_proplist(Pulse.Context, name, &spec, &map, props);
        pa_proplist_free(props);
        if (s->Stream == nullptr)
            rc = MdmErrorOutput;
    }
    if (rc == MdmOk) {
        uint32_t periodBytes = uint32_t(pa_usec_to_bytes(pa_usec_t(PulsePeriodMs) * 1000, &spec));
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        pa_usec_t latencyUs = request->LatencyUs < PulseMinLatencyUs ? PulseMinLatencyUs : request->LatencyUs;
        attr.tlength = uint32_t(pa_usec_to_bytes(latencyUs, &spec));
        attr.prebuf = periodBytes;
        attr.minreq = periodBytes;
        attr.fragsize = uint32_t(-1);
        pa_stream_set_state_callback(s->Stream, StreamStateChanged, nullptr);
        const char *sink = request->Target[0] ? request->Target : nullptr;
        // Corked until its first period is queued: a stream opened but not
        // yet played holds no sink awake.
        pa_stream_flags_t flags =
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_UNMUTED | PA_STREAM_START_CORKED);
        s->Corked = 1;
        int64_t leftMs = (deadlineNs - MonotonicNs()) / 1000000;
        uint32_t settled = pa_stream_connect_playback(s->Stream, sink, &attr, flags, nullptr, nullptr) >= 0 &&
                           WaitOnLoop(IsStreamSettled, s->Stream, leftMs > 0 ? uint32_t(leftMs) : 0);
        if (!settled || pa_stream_get_state(s->Stream) != PA_STREAM_READY)
            // A sink that does not exist, or a server that went away meanwhile.
            rc = pa_context_get_state(Pulse.Context) == PA_CONTEXT_READY ? MdmErrorOutput : MdmErrorSoundServer;
        if (!settled && rc == MdmErrorOutput) {
            rc = MdmErrorSoundServer;
            s->StalledOn = 1;
        }
        s->Base.PeriodFrames = request->RateHz * PulsePeriodMs / 1000;
    }
    if (rc != MdmOk && s->Stream) {
        pa_stream_set_state_callback(s->Stream, nullptr, nullptr);
        pa_stream_disconnect(s->Stream);
        pa_stream_unref(s->Stream);
    }
    if (s->StalledOn)
        DropStalledConnection();
    pa_threaded_mainloop_unlock(Pulse.Loop);
    if (rc != MdmOk) {
        delete s;
        return rc;
    }
    s->Base.Ops = &PulseOutput;
    s->Base.Request = *request;
    *stream = &s->Base;
    return MdmOk;
}

// With the loop locked: 1 while the stream and its connection are alive.
static uint32_t IsAlive(PulseStream *s)
{
    return pa_stream_get_state(s->Stream) == PA_STREAM_READY &&
           pa_context_get_state(pa_stream_get_context(s->Stream)) == PA_CONTEXT_READY;
}

static uint32_t PulseWaitForRoom(OutputStream *stream, uint32_t frames, int64_t *waitNs)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    *waitNs = 0;
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = IsAlive(s) ? MdmOk : MdmErrorOutputLost;
    if (rc == MdmOk) {
        size_t room = pa_stream_writable_size(s->Stream), want = frames * s->FrameBytes;
        if (room == size_t(-1))
            rc = MdmErrorOutputLost;
        else if (room < want)
            *waitNs = int64_t((want - room) / s->FrameBytes) * 1000000000 / s->Base.Request.RateHz;
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static uint32_t PulseWrite(OutputStream *stream, const int16_t *samples, uint32_t frames)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = IsAlive(s) ? MdmOk : MdmErrorOutputLost;
    if (rc == MdmOk && pa_stream_write(s->Stream, samples, frames * s->FrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        rc = IsAlive(s) ? MdmErrorOutput : MdmErrorOutputLost;
    // Uncorked after the first period is queued: the server then has its
    // prebuffer at once and starts the stream at its next mix.
    if (rc == MdmOk)
        Cork(s, 0);
    if (rc == MdmOk)
        s->Written += frames;
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static void DrainDone(pa_stream *, int, void *) { SignalLoop(nullptr); }

static uint32_t PulseDrain(OutputStream *stream, int64_t *leftNs)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    *leftNs = 0;
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = IsAlive(s) ? MdmOk : MdmErrorOutputLost;
    if (rc == MdmOk && s->Written > 0) {
        // The drain starts a stream still short of its prebuffer, and ends
        // when the server has played the last frame.
        if (s->Draining == nullptr)
            s->Draining = pa_stream_drain(s->Stream, DrainDone, nullptr);
        if (s->Draining == nullptr)
            rc = MdmErrorOutputLost;
        else if (pa_operation_get_state(s->Draining) == PA_OPERATION_RUNNING)
            *leftNs = int64_t(PulsePeriodMs) * 1000000 / 2;
        else {
            rc = pa_operation_get_state(s->Draining) == PA_OPERATION_DONE ? MdmOk : MdmErrorOutputLost;
            pa_operation_unref(s->Draining);
            s->Draining = nullptr;
            s->Written = 0;
            Cork(s, 1);
        }
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static void PulseStop(OutputStream *stream)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    pa_threaded_mainloop_lock(Pulse.Loop);
    if (s->Draining) {
        pa_operation_cancel(s->Draining);
        pa_operation_unref(s->Draining);
        s->Draining = nullptr;
    }
    if (IsAlive(s)) {
        pa_operation *o = pa_stream_flush(s->Stream, nullptr, nullptr);
        if (o)
            pa_operation_unref(o);
        Cork(s, 1);
    }
    s->Written = 0;
    pa_threaded_mainloop_unlock(Pulse.Loop);
}

static void PulseClose(OutputStream *stream)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    pa_threaded_mainloop_lock(Pulse.Loop);
    if (s->Draining) {
        pa_operation_cancel(s->Draining);
        pa_operation_unref(s->Draining);
    }
    pa_stream_set_state_callback(s->Stream, nullptr, nullptr);
    pa_stream_disconnect(s->Stream);
    pa_stream_unref(s->Stream);
    pa_threaded_mainloop_unlock(Pulse.Loop);
    delete s;
}

static void PulseRename(OutputStream *stream, const OutputRequest *request)
{
    PulseStream *s = reinterpret_cast<PulseStream *>(stream);
    pa_threaded_mainloop_lock(Pulse.Loop);
    if (IsAlive(s)) {
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_EVENT_ID, request->EventId);
        pa_proplist_sets(props, PA_PROP_EVENT_DESCRIPTION, request->Description);
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, MediaName(request));
        SourceProperties(props, request);
        // Taken in order with the writes that follow on this connection.
        pa_operation *o = pa_stream_proplist_update(s->Stream, PA_UPDATE_REPLACE, props, nullptr, nullptr);
        if (o)
            pa_operation_unref(o);
        pa_proplist_free(props);
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    memcpy(s->Base.Request.EventId, request->EventId, sizeof request->EventId);
    memcpy(s->Base.Request.Description, request->Description, sizeof request->Description);
    memcpy(s->Base.Request.ApplicationName, request->ApplicationName, sizeof request->ApplicationName);
    memcpy(s->Base.Request.ProcessBinary, request->ProcessBinary, sizeof request->ProcessBinary);
    s->Base.Request.ProcessId = request->ProcessId;
}

// ---- Kept sounds: the server's sample cache -------------------------------------------------
// Every field below is guarded by the loop's lock (the loop's callbacks hold
// it too), except the keeper's own, which its mutex guards.

enum : uint32_t {
    PulseKeptCount = 8,           // sounds kept at once (the preloaded codes, with room for a reload)
    PulsePlayCount = 8,           // plays of kept sounds at once
    PulseRetryMs = 1000,          // the keeper's pause between connects while no server answers
    PulseExitWaitMs = 300,        // for the removals sent, before the process exits
    PulseEndSlackMs = 2000,       // a play whose end the server never told is over this long after it
};

enum : uint32_t { KeptFree, KeptWaiting, KeptUploading, KeptStored, KeptFailed, KeptToRemove };

struct PulseKept {
    uint32_t State;
    uint32_t Key;
    uint32_t Serial;               // the connection it was stored on
    char Name[OutputTextBytes];
    char Session[OutputTargetBytes];
    OutputRequest Request;
    int16_t *Frames;
    uint64_t FrameCount;
    uint64_t SentBytes;
    pa_stream *Upload;
};

enum : uint32_t { PlayFree, PlaySent, PlayPlaying, PlayEnded, PlayFailed };

struct PulsePlay {
    uint32_t State;
    uint32_t Serial;
    uint32_t SinkInput;
    int64_t EndsByNs;              // the sound's length and some slack from its start
};

struct PulseKeptTable {
    PulseKept Sounds[PulseKeptCount];
    PulsePlay Plays[PulsePlayCount];
    uint32_t RemovalsInFlight;
};
static PulseKeptTable &Kept = *new PulseKeptTable();

struct PulseKeeper {
    std::mutex Lock;
    std::condition_variable Wake;
    uint32_t Kicked;
    uint32_t Running;
};
static PulseKeeper &Keeper = *new PulseKeeper();

static void WakeKeeper(void)
{
    std::lock_guard<std::mutex> guard(Keeper.Lock);
    Keeper.Kicked = 1;
    Keeper.Wake.notify_one();
}

static uint32_t IsConnected(void)
{
    return Pulse.Context != nullptr && pa_context_get_state(Pulse.Context) == PA_CONTEXT_READY;
}

// Lets go of a sound's upload stream, whatever it is doing.
static void DropUpload(PulseKept *k)
{
    if (k->Upload == nullptr)
        return;
    pa_stream_set_state_callback(k->Upload, nullptr, nullptr);
    pa_stream_set_write_callback(k->Upload, nullptr, nullptr);
    if (pa_stream_get_state(k->Upload) == PA_STREAM_CREATING || pa_stream_get_state(k->Upload) == PA_STREAM_READY)
        pa_stream_disconnect(k->Upload);
    pa_stream_unref(k->Upload);
    k->Upload = nullptr;
}

static void UploadWritable(pa_stream *stream, size_t bytes, void *arg)
{
    PulseKept *k = static_cast<PulseKept *>(arg);
    uint64_t total = k->FrameCount * k->Request.Channels * sizeof(int16_t);
    uint64_t left = total - k->SentBytes;
    if (bytes > left)
        bytes = size_t(left);
    if (bytes > 0 &&
        pa_stream_write(stream, reinterpret_cast<const uint8_t *>(k->Frames) + k->SentBytes, bytes, nullptr, 0,
                        PA_SEEK_RELATIVE) == 0)
        k->SentBytes += bytes;
    if (k->SentBytes == total)
        pa_stream_finish_upload(stream);
}

static void UploadStateChanged(pa_stream *stream, void *arg)
{
    PulseKept *k = static_cast<PulseKept *>(arg);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_TERMINATED) {
        // A finished upload ends its stream: the sample is in the cache now.
        uint64_t total = k->FrameCount * k->Request.Channels * sizeof(int16_t);
        k->State = k->SentBytes == total ? KeptStored : KeptFailed;
        DropUpload(k);
    } else if (state == PA_STREAM_FAILED) {
        // Refused (too large for the cache, say): played through streams.
        k->State = IsConnected() ? KeptFailed : KeptWaiting;
        DropUpload(k);
    }
}

// With the loop locked and a connection: starts storing one sound.
static void StartUpload(PulseKept *k)
{
    DropUpload(k);
    pa_sample_spec spec = {PA_SAMPLE_S16NE, k->Request.RateHz, uint8_t(k->Request.Channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_proplist *props = EventProperties(&k->Request);
    // The server names a cached sample by its event id: the private name.
    pa_proplist_sets(props, PA_PROP_EVENT_ID, k->Name);
    pa_proplist_sets(props, "tolv.session", k->Session);
    k->Upload = pa_stream_new_with_proplist(Pulse.Context, k->Name, &spec, &map, props);
    pa_proplist_free(props);
    k->SentBytes = 0;
    k->Serial = Pulse.Serial;
    if (k->Upload == nullptr) {
        k->State = KeptFailed;
        return;
    }
    pa_stream_set_state_callback(k->Upload, UploadStateChanged, k);
    pa_stream_set_write_callback(k->Upload, UploadWritable, k);
    k->State = KeptUploading;
    if (pa_stream_connect_upload(k->Upload, size_t(k->FrameCount * k->Request.Channels * sizeof(int16_t))) < 0) {
        DropUpload(k);
        k->State = KeptFailed;
    }
}

static void RemovalDone(pa_context *, int, void *)
{
    Kept.RemovalsInFlight--;
    SignalLoop(nullptr);
}

// With the loop locked and a connection: asks the server to drop `name`.
static void SendRemoval(const char *name)
{
    pa_operation *o = pa_context_remove_sample(Pulse.Context, name, RemovalDone, nullptr);
    if (o) {
        Kept.RemovalsInFlight++;
        pa_operation_unref(o);
    }
}

static void SinkInputEvent(pa_context *, pa_subscription_event_type_t type, uint32_t index, void *)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
        return;
    for (PulsePlay &p : Kept.Plays)
        if (p.State == PlayPlaying && p.Serial == Pulse.Serial && p.SinkInput == index)
            p.State = PlayEnded;
}

// With the loop locked, for a new connection: hears of the ends of plays,
// stores every kept sound again (a restarted server has none) and sends the
// removals that waited for a server.
static void ConnectionMade(void)
{
    pa_context_set_subscribe_callback(Pulse.Context, SinkInputEvent, nullptr);
    pa_operation *o = pa_context_subscribe(Pulse.Context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (o)
        pa_operation_unref(o);
    for (PulsePlay &p : Kept.Plays)
        if (p.State == PlaySent || p.State == PlayPlaying)
            p.State = PlayFailed;
    for (PulseKept &k : Kept.Sounds) {
        if (k.State == KeptToRemove) {
            SendRemoval(k.Name);
            k.State = KeptFree;
        } else if (k.State != KeptFree)
            StartUpload(&k);
    }
}

// With the loop locked: 1 while an open or a kept sound waits for a
// connection.
static uint32_t IsKeeperNeeded(void)
{
    if (IsConnected())
        return 0;
    if (Pulse.Wanted)
        return 1;
    for (const PulseKept &k : Kept.Sounds)
        if (k.State != KeptFree)
            return 1;
    return 0;
}

// Connects whenever a kept sound waits for a server, at once when woken and
// every PulseRetryMs while none answers: the only waiting on a server that
// kept sounds ever do, so no caller of Keep or Forget waits for one.
static void *KeeperRun(void *)
{
    std::unique_lock<std::mutex> guard(Keeper.Lock);
    for (;;) {
        Keeper.Wake.wait_for(guard, std::chrono::milliseconds(PulseRetryMs), [] { return Keeper.Kicked != 0; });
        Keeper.Kicked = 0;
        guard.unlock();
        pa_threaded_mainloop_lock(Pulse.Loop);
        uint32_t needed = IsKeeperNeeded();
        pa_threaded_mainloop_unlock(Pulse.Loop);
        if (needed) {
            std::lock_guard<std::mutex> connecting(Pulse.Lock);
            pa_threaded_mainloop_lock(Pulse.Loop);
            if (IsKeeperNeeded())
                Connect();
            pa_threaded_mainloop_unlock(Pulse.Loop);
        }
        guard.lock();
    }
    return nullptr;
}

static uint32_t StartKeeper(void)
{
    std::lock_guard<std::mutex> guard(Keeper.Lock);
    if (Keeper.Running)
        return MdmOk;
    if (StartWorker(KeeperRun, nullptr, 1) != MdmOk)
        return MdmErrorResources;
    Keeper.Running = 1;
    return MdmOk;
}

// With the loop locked: the sound kept for `key` in a live state, or null.
static PulseKept *FindKept(uint32_t key)
{
    for (PulseKept &k : Kept.Sounds)
        if (k.State != KeptFree && k.State != KeptToRemove && k.Key == key)
            return &k;
    return nullptr;
}

static void FreeKept(PulseKept *k)
{
    DropUpload(k);
    free(k->Frames);
    k->Frames = nullptr;
    k->State = KeptFree;
}

static uint32_t PulseKeep(const OutputKept *sound)
{
    if (EnsureLoop() != MdmOk || StartKeeper() != MdmOk) {
        free(sound->Frames);
        return MdmErrorResources;
    }
    pa_threaded_mainloop_lock(Pulse.Loop);
    // A sound of the same name is replaced (the upload replaces it at the
    // server too); so is an earlier one of the same key.
    PulseKept *slot = nullptr;
    for (PulseKept &k : Kept.Sounds)
        if (k.State != KeptFree && (strcmp(k.Name, sound->Name) == 0 || (k.Key == sound->Key && k.State != KeptToRemove))) {
            FreeKept(&k);
            if (slot == nullptr)
                slot = &k;
        }
    for (PulseKept &k : Kept.Sounds)
        if (slot == nullptr && k.State == KeptFree)
            slot = &k;
    uint32_t rc = MdmOk;
    if (slot == nullptr) {
        free(sound->Frames);
        rc = MdmErrorResources;
    } else {
        slot->Key = sound->Key;
        memcpy(slot->Name, sound->Name, sizeof slot->Name);
        memcpy(slot->Session, sound->Session, sizeof slot->Session);
        slot->Request = sound->Request;
        slot->Frames = sound->Frames;
        slot->FrameCount = sound->FrameCount;
        slot->State = KeptWaiting;
        if (IsConnected())
            StartUpload(slot);
    }
    uint32_t wake = rc == MdmOk && !IsConnected();
    pa_threaded_mainloop_unlock(Pulse.Loop);
    if (wake)
        WakeKeeper();
    return rc;
}

static void PulseForget(uint32_t key)
{
    if (Pulse.Loop.load() == nullptr)
        return;
    pa_threaded_mainloop_lock(Pulse.Loop);
    PulseKept *k = FindKept(key);
    if (k != nullptr) {
        uint32_t stored = k->State == KeptStored || k->State == KeptUploading;
        FreeKept(k);
        if (stored && IsConnected() && k->Serial == Pulse.Serial)
            SendRemoval(k->Name);
        else if (stored)
            k->State = KeptToRemove;   // the server may still hold it when we are back
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
}

// With the loop locked: the kept sound of `key` if the server holds it now.
static PulseKept *FindStored(uint32_t key)
{
    PulseKept *k = FindKept(key);
    if (k == nullptr || k->State != KeptStored || k->Serial != Pulse.Serial || !IsConnected())
        return nullptr;
    return k;
}

static uint32_t PulseIsKept(uint32_t key)
{
    if (Pulse.Loop.load() == nullptr)
        return 0;
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t kept = FindStored(key) != nullptr;
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return kept;
}

static void PlayStarted(pa_context *, uint32_t sinkInput, void *arg)
{
    PulsePlay *p = static_cast<PulsePlay *>(arg);
    if (p->State != PlaySent)
        return;
    if (sinkInput == PA_INVALID_INDEX)
        p->State = PlayFailed;
    else {
        p->SinkInput = sinkInput;
        p->State = PlayPlaying;
    }
}

static uint32_t PulsePlayKept(uint32_t key, const OutputRequest *request, uint32_t levelPercent, uint32_t *play)
{
    if (Pulse.Loop.load() == nullptr)
        return MdmErrorOutput;
    pa_threaded_mainloop_lock(Pulse.Loop);
    PulseKept *k = FindStored(key);
    PulsePlay *p = nullptr;
    for (PulsePlay &candidate : Kept.Plays)
        if (p == nullptr && candidate.State == PlayFree)
            p = &candidate;
    uint32_t rc = k != nullptr && p != nullptr ? MdmOk : MdmErrorOutput;
    if (rc == MdmOk) {
        pa_proplist *props = EventProperties(request);
        pa_volume_t volume = pa_sw_volume_from_linear(double(levelPercent > 100 ? 100 : levelPercent) / 100.0);
        const char *sink = request->Target[0] ? request->Target : nullptr;
        p->State = PlaySent;
        p->Serial = Pulse.Serial;
        p->EndsByNs = MonotonicNs() + int64_t(k->FrameCount * 1000 / k->Request.RateHz + PulseEndSlackMs) * 1000000;
        pa_operation *o = pa_context_play_sample_with_proplist(Pulse.Context, k->Name, sink, volume, props,
                                                               PlayStarted, p);
        pa_proplist_free(props);
        if (o)
            pa_operation_unref(o);
        else {
            p->State = PlayFree;
            rc = MdmErrorOutput;
        }
    }
    if (rc == MdmOk)
        *play = uint32_t(p - Kept.Plays);
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static uint32_t PulseKeptPlayLeft(uint32_t play, uint32_t stop, int64_t *leftNs)
{
    *leftNs = 0;
    if (play >= PulsePlayCount)
        return MdmOk;
    pa_threaded_mainloop_lock(Pulse.Loop);
    PulsePlay *p = &Kept.Plays[play];
    uint32_t rc = MdmOk;
    uint32_t live = p->Serial == Pulse.Serial && IsConnected();
    if (stop) {
        if (p->State == PlayPlaying && live) {
            pa_operation *o = pa_context_kill_sink_input(Pulse.Context, p->SinkInput, nullptr, nullptr);
            if (o)
                pa_operation_unref(o);
        }
        p->State = PlayFree;
    } else if (p->State == PlayFailed || ((p->State == PlaySent || p->State == PlayPlaying) && !live)) {
        p->State = PlayFree;
        rc = MdmErrorOutputLost;
    } else if (p->State == PlayEnded || MonotonicNs() > p->EndsByNs)
        p->State = PlayFree;
    else
        *leftNs = int64_t(PulsePeriodMs) * 1000000;
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

// At exit: the removals sent by the service's stop reach the server.
__attribute__((destructor)) static void AwaitRemovals(void)
{
    if (Pulse.Loop.load() == nullptr)
        return;
    pa_threaded_mainloop_lock(Pulse.Loop);
    WaitOnLoop([](void *) -> uint32_t { return Kept.RemovalsInFlight == 0 || !IsConnected(); }, nullptr,
               PulseExitWaitMs);
    pa_threaded_mainloop_unlock(Pulse.Loop);
}

const OutputOps PulseOutput = {"pulse",        10000,          PulseOpen,        PulseWaitForRoom, PulseWrite,
                               PulseDrain,     PulseStop,      PulseClose,       PulseRename,      PulseKeep,
                               PulseForget,    PulseIsKept,    PulsePlayKept,    PulseKeptPlayLeft};
