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
// device); a connection the server dropped is made afresh at the next open,
// which fails with MdmErrorSoundServer while none answers. A stream is corked
// between plays, so it holds no sink awake while it is kept. Small buffering:
// a target length of 60 ms, prebuffering of one 5 ms request, so the first
// sample sounds as soon as the first period is written. A stream that
// fails mid-play (the server ended) gives MdmErrorOutputLost.
#include "platform/mdm/internal.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <new>

enum : uint32_t {
    PulseConnectWaitMs = 2000,   // for the server's answer to a connect or a new stream
    PulsePeriodMs = 5,
    PulseMinLatencyUs = 60000,   // the server's queue: the start waits for one period only, so
                                 // a deeper queue costs no delay and rides out a busy machine
};

struct PulseConnection {
    std::mutex Lock;                   // guards the two below; taken before the loop's lock
    pa_threaded_mainloop *Loop;        // created once, runs for the life of the process
    pa_context *Context;               // null, or the current connection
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
static void ContextStateChanged(pa_context *, void *) { SignalLoop(nullptr); }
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

// With Pulse.Lock and the loop locked: a ready connection, made afresh when
// there is none or the server dropped it. 0 or MdmErrorSoundServer.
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
    // No autospawn: a desktop without a server gets the error, not a new server.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !WaitOnLoop(IsContextSettled, c, PulseConnectWaitMs) || pa_context_get_state(c) != PA_CONTEXT_READY) {
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
        return MdmErrorSoundServer;
    }
    Pulse.Context = c;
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

// ---- The output ----------------------------------------------------------------------------

static uint32_t PulseOpen(const OutputRequest *request, OutputStream **stream)
{
    *stream = nullptr;
    std::lock_guard<std::mutex> guard(Pulse.Lock);
    if (Pulse.Loop == nullptr) {
        pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
        if (loop == nullptr || pa_threaded_mainloop_start(loop) < 0) {
            if (loop)
                pa_threaded_mainloop_free(loop);
            return MdmErrorSoundServer;
        }
        Pulse.Loop = loop;
    }
    PulseStream *s = new (std::nothrow) PulseStream();
    if (s == nullptr)
        return MdmErrorOutput;
    s->FrameBytes = size_t(request->Channels) * sizeof(int16_t);
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = Connect();
    pa_sample_spec spec = {PA_SAMPLE_S16NE, request->RateHz, uint8_t(request->Channels)};
    if (rc == MdmOk) {
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "TOLV");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.tolv.TOLV");
        CopyText(props, PA_PROP_EVENT_ID, request->EventId);
        CopyText(props, PA_PROP_EVENT_DESCRIPTION, request->Description);
        const char *name = MediaName(request);
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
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
        if (pa_stream_connect_playback(s->Stream, sink, &attr, flags, nullptr, nullptr) < 0 ||
            !WaitOnLoop(IsStreamSettled, s->Stream, PulseConnectWaitMs) ||
            pa_stream_get_state(s->Stream) != PA_STREAM_READY)
            // A sink that does not exist, or a server that went away meanwhile.
            rc = pa_context_get_state(Pulse.Context) == PA_CONTEXT_READY ? MdmErrorOutput : MdmErrorSoundServer;
        s->Base.PeriodFrames = request->RateHz * PulsePeriodMs / 1000;
    }
    if (rc != MdmOk && s->Stream) {
        pa_stream_set_state_callback(s->Stream, nullptr, nullptr);
        pa_stream_disconnect(s->Stream);
        pa_stream_unref(s->Stream);
    }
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
        // Taken in order with the writes that follow on this connection.
        pa_operation *o = pa_stream_proplist_update(s->Stream, PA_UPDATE_REPLACE, props, nullptr, nullptr);
        if (o)
            pa_operation_unref(o);
        pa_proplist_free(props);
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    memcpy(s->Base.Request.EventId, request->EventId, sizeof request->EventId);
    memcpy(s->Base.Request.Description, request->Description, sizeof request->Description);
}

const OutputOps PulseOutput = {"pulse", 10000, PulseOpen, PulseWaitForRoom, PulseWrite, PulseDrain, PulseStop, PulseClose,
                              PulseRename};
