// SPDX-License-Identifier: MIT
// The speaker's pulse stream output (see platform/speaker/output.h for the
// contract): the square waves as an event stream on the sound server, so the
// desktop's alert volume and its do-not-disturb switch apply to them. A
// module of its own, loaded by the speaker at the first pulse tone, so that
// libpulse and everything it pulls in is mapped only where it is used.
//
// libpulse's threaded main loop runs the protocol on a thread of its own; the
// entries below lock it, ask, and wait on it, each wait bounded by a timer on
// that loop so a server that stops answering costs seconds, not forever.
#include "platform/kernel/host.h"
#include "platform/speaker/output.h"

#include <pulse/pulseaudio.h>

#include <stdio.h>
#include <string.h>

enum : uint32_t {
    PulseWaitMs = 2000,       // for a connect, a stream to come up, room or a drain
    PulseMinRequestFrames = 240,
};

// Touched by the speaker's stream thread, and by the callbacks on the main
// loop's thread while that thread holds the loop's lock.
static struct {
    pa_threaded_mainloop *Loop;
    pa_context *Context;
    pa_stream *Stream;
    int TimerFired;            // the wait's deadline passed
    int DrainDone;             // 1 drained, -1 failed, 0 not yet
} Pulse;

static void Wake(void) { pa_threaded_mainloop_signal(Pulse.Loop, 0); }
static void ContextChanged(pa_context *, void *) { Wake(); }
static void StreamChanged(pa_stream *, void *) { Wake(); }
static void StreamWantsData(pa_stream *, size_t, void *) { Wake(); }
static void TimerDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *)
{
    Pulse.TimerFired = 1;
    Wake();
}
static void Drained(pa_stream *, int success, void *)
{
    Pulse.DrainDone = success ? 1 : -1;
    Wake();
}

// Waits on the loop (locked) until woken. Returns 0 once the deadline of
// the timer started by StartTimer has passed.
static int WaitOnce(void)
{
    if (Pulse.TimerFired)
        return 0;
    pa_threaded_mainloop_wait(Pulse.Loop);
    return !Pulse.TimerFired;
}

static pa_time_event *StartTimer(void)
{
    Pulse.TimerFired = 0;
    return pa_context_rttime_new(Pulse.Context, pa_rtclock_now() + pa_usec_t(PulseWaitMs) * 1000, TimerDue, nullptr);
}

static void StopTimer(pa_time_event *timer)
{
    if (timer)
        pa_threaded_mainloop_get_api(Pulse.Loop)->time_free(timer);
}

// Drops the stream and the connection. Loop locked.
static void Disconnect(void)
{
    if (Pulse.Stream) {
        pa_stream_set_state_callback(Pulse.Stream, nullptr, nullptr);
        pa_stream_set_write_callback(Pulse.Stream, nullptr, nullptr);
        pa_stream_disconnect(Pulse.Stream);
        pa_stream_unref(Pulse.Stream);
        Pulse.Stream = nullptr;
    }
    if (Pulse.Context) {
        pa_context_set_state_callback(Pulse.Context, nullptr, nullptr);
        pa_context_disconnect(Pulse.Context);
        pa_context_unref(Pulse.Context);
        Pulse.Context = nullptr;
    }
}

// Connects to the server PULSE_SERVER or the client configuration names,
// never starting one. HostOk or HostErrorIo. Loop locked.
static uint32_t Connect(void)
{
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "TOLV");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "org.tolv.TOLV");
    Pulse.Context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(Pulse.Loop), "TOLV", properties);
    pa_proplist_free(properties);
    if (!Pulse.Context)
        return HostErrorIo;
    pa_context_set_state_callback(Pulse.Context, ContextChanged, nullptr);
    if (pa_context_connect(Pulse.Context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return HostErrorIo;
    pa_time_event *timer = StartTimer();
    pa_context_state_t state;
    while ((state = pa_context_get_state(Pulse.Context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        if (!WaitOnce())
            break;
    StopTimer(timer);
    return state == PA_CONTEXT_READY ? HostOk : HostErrorIo;
}

// Whose tones the stream plays (PulseDescribe); the stream thread's own.
static struct {
    uint32_t ProcessId;
    char Application[128], Binary[128], EventId[128];
} Described;

static void SourceProperties(pa_proplist *properties)
{
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, Described.Application[0] ? Described.Application : "TOLV");
    pa_proplist_sets(properties, PA_PROP_EVENT_ID, Described.EventId[0] ? Described.EventId : "tolv-speaker");
    if (Described.Binary[0])
        pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_BINARY, Described.Binary);
    if (Described.ProcessId)
        pa_proplist_setf(properties, PA_PROP_APPLICATION_PROCESS_ID, "%u", Described.ProcessId);
}

static uint32_t OpenLocked(const char *device, uint32_t rateHz, uint32_t bufferFrames, uint32_t startFrames)
{
    if (Connect() != HostOk)
        return HostErrorIo;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = rateHz;
    spec.channels = 1;
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "TOLV speaker");
    pa_proplist_sets(properties, PA_PROP_EVENT_DESCRIPTION, "Tunes and tones of the speaker");
    SourceProperties(properties);
    Pulse.Stream = pa_stream_new_with_proplist(Pulse.Context, "TOLV speaker", &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!Pulse.Stream)
        return HostErrorIo;
    pa_stream_set_state_callback(Pulse.Stream, StreamChanged, nullptr);
    pa_stream_set_write_callback(Pulse.Stream, StreamWantsData, nullptr);
    // A small queue that starts playing once the lead is in it.
    pa_buffer_attr attributes;
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = bufferFrames * 2;
    attributes.prebuf = startFrames * 2;
    attributes.minreq = PulseMinRequestFrames * 2;
    attributes.fragsize = uint32_t(-1);
    if (pa_stream_connect_playback(Pulse.Stream, device[0] ? device : nullptr, &attributes, PA_STREAM_NOFLAGS,
                                   nullptr, nullptr) < 0)
        return HostErrorIo;
    pa_time_event *timer = StartTimer();
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(Pulse.Stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
        if (!WaitOnce())
            break;
    StopTimer(timer);
    return state == PA_STREAM_READY ? HostOk : HostErrorIo;
}

static uint32_t PulseOpen(const char *device, uint32_t rateHz, uint32_t bufferFrames, uint32_t startFrames)
{
    if (!Pulse.Loop) {
        Pulse.Loop = pa_threaded_mainloop_new();
        if (!Pulse.Loop)
            return HostErrorIo;
        if (pa_threaded_mainloop_start(Pulse.Loop) < 0) {
            pa_threaded_mainloop_free(Pulse.Loop);
            Pulse.Loop = nullptr;
            return HostErrorIo;
        }
    }
    pa_threaded_mainloop_lock(Pulse.Loop);
    Disconnect();
    uint32_t rc = OpenLocked(device, rateHz, bufferFrames, startFrames);
    if (rc != HostOk)
        Disconnect();
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

// Truth value: the stream and its connection still stand. Loop locked.
static int StreamIsUp(void)
{
    return Pulse.Stream && pa_context_get_state(Pulse.Context) == PA_CONTEXT_READY &&
           pa_stream_get_state(Pulse.Stream) == PA_STREAM_READY;
}

static uint32_t PulseWrite(const int16_t *frames, uint32_t count)
{
    if (!Pulse.Loop)
        return HostErrorIo;
    pa_threaded_mainloop_lock(Pulse.Loop);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(frames);
    size_t left = size_t(count) * 2;
    uint32_t rc = HostOk;
    while (left > 0 && rc == HostOk) {
        if (!StreamIsUp()) {
            rc = HostErrorIo;
            break;
        }
        size_t room = pa_stream_writable_size(Pulse.Stream);
        if (room == size_t(-1)) {
            rc = HostErrorIo;
        } else if (room < 2) {
            // Room comes at the pace of playing; none for seconds means the
            // server stopped serving us.
            pa_time_event *timer = StartTimer();
            while (StreamIsUp() && pa_stream_writable_size(Pulse.Stream) < 2)
                if (!WaitOnce()) {
                    rc = HostErrorIo;
                    break;
                }
            StopTimer(timer);
        } else {
            size_t n = (room < left ? room : left) & ~size_t(1);
            if (pa_stream_write(Pulse.Stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                rc = HostErrorIo;
            data += n;
            left -= n;
        }
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static uint32_t PulseDrain(void)
{
    if (!Pulse.Loop)
        return HostErrorIo;
    pa_threaded_mainloop_lock(Pulse.Loop);
    uint32_t rc = HostErrorIo;
    pa_operation *drain = StreamIsUp() ? pa_stream_drain(Pulse.Stream, Drained, nullptr) : nullptr;
    if (drain) {
        Pulse.DrainDone = 0;
        pa_time_event *timer = StartTimer();
        while (Pulse.DrainDone == 0 && pa_operation_get_state(drain) == PA_OPERATION_RUNNING && StreamIsUp())
            if (!WaitOnce())
                break;
        StopTimer(timer);
        rc = Pulse.DrainDone == 1 ? HostOk : HostErrorIo;
        if (Pulse.DrainDone == 0)
            pa_operation_cancel(drain);
        pa_operation_unref(drain);
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
    return rc;
}

static void PulseClose(void)
{
    if (!Pulse.Loop)
        return;
    pa_threaded_mainloop_lock(Pulse.Loop);
    Disconnect();
    pa_threaded_mainloop_unlock(Pulse.Loop);
}

static void PulseDescribe(const char *application, uint32_t processId, const char *binary, const char *eventId)
{
    snprintf(Described.Application, sizeof Described.Application, "%s", application ? application : "");
    snprintf(Described.Binary, sizeof Described.Binary, "%s", binary ? binary : "");
    snprintf(Described.EventId, sizeof Described.EventId, "%s", eventId ? eventId : "");
    Described.ProcessId = processId;
    if (!Pulse.Loop)
        return;
    pa_threaded_mainloop_lock(Pulse.Loop);
    if (StreamIsUp()) {
        pa_proplist *properties = pa_proplist_new();
        SourceProperties(properties);
        // Taken in order with the writes that follow on this connection.
        pa_operation *o = pa_stream_proplist_update(Pulse.Stream, PA_UPDATE_REPLACE, properties, nullptr, nullptr);
        if (o)
            pa_operation_unref(o);
        pa_proplist_free(properties);
    }
    pa_threaded_mainloop_unlock(Pulse.Loop);
}

static const SpeakerStreamOutput PulseOutputRecord = {"pulse",    PulseOpen,  PulseWrite,
                                                      PulseDrain, PulseClose, PulseDescribe};

HOST_API const SpeakerStreamOutput *SpeakerPulseOutput(void) { return &PulseOutputRecord; }
