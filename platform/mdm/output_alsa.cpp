// SPDX-License-Identifier: MIT
// The alsa output: ALSA playback on a PCM ("default" when none is named).
// The stream starts with the first period written (start threshold of one
// period) and is kept about MdmLatencyUs ahead of what sounds, in periods of
// a few milliseconds. A device that under-runs is prepared again and
// restarted by the next write, with the frames due then, and ALSA fills
// what it has played with silence, so nothing stale is heard. At the end the
// play waits, stop-aware, until about a period is left and only then drains.
#include "platform/mdm/internal.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <new>

enum : uint32_t {
    AlsaPeriodUs = 5000,
};

struct AlsaStream {
    OutputStream Base;
    snd_pcm_t *Pcm;
    snd_pcm_uframes_t BufferFrames;
};

static void AlsaQuiet(const char *, int, const char *, int, const char *, ...) {}

static uint32_t ErrorOf(int rc) { return rc == -ENODEV ? MdmErrorOutputLost : MdmErrorOutput; }

static uint32_t Configure(AlsaStream *s, const OutputRequest *request)
{
    snd_pcm_t *pcm = s->Pcm;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int rate = request->RateHz, periodUs = AlsaPeriodUs, bufferUs = request->LatencyUs;
    if (bufferUs < 2 * periodUs)
        bufferUs = 2 * periodUs;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, request->Channels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
        return MdmErrorOutput;
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0 || buffer < period)
        return MdmErrorOutput;
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 ||
        snd_pcm_sw_params_set_start_threshold(pcm, sw, period) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm, sw, period) < 0 ||
        snd_pcm_sw_params_set_silence_threshold(pcm, sw, 0) < 0 ||
        snd_pcm_sw_params_set_silence_size(pcm, sw, boundary) < 0 || snd_pcm_sw_params(pcm, sw) < 0)
        return MdmErrorOutput;
    s->BufferFrames = buffer;
    s->Base.PeriodFrames = period > MdmPeriodFramesMax ? MdmPeriodFramesMax : uint32_t(period);
    return MdmOk;
}

static uint32_t AlsaOpen(const OutputRequest *request, OutputStream **stream)
{
    *stream = nullptr;
    snd_lib_error_set_handler(AlsaQuiet);
    AlsaStream *s = new (std::nothrow) AlsaStream();
    if (s == nullptr)
        return MdmErrorOutput;
    const char *name = request->Target[0] ? request->Target : "default";
    int64_t endNs = MonotonicNs() + int64_t(MdmOutputWaitMs) * 1000000;
    for (;;) {
        int rc = snd_pcm_open(&s->Pcm, name, SND_PCM_STREAM_PLAYBACK, 0);
        if (rc == 0)
            break;
        s->Pcm = nullptr;
        // A previous user may still be letting go of a device that takes one player.
        if ((rc != -EBUSY && rc != -EAGAIN) || MonotonicNs() > endNs ||
            !request->KeepTrying(request->KeepTryingContext)) {
            delete s;
            return MdmErrorOutput;
        }
        SleepMs(5);
    }
    if (Configure(s, request) != MdmOk) {
        snd_pcm_close(s->Pcm);
        delete s;
        return MdmErrorOutput;
    }
    s->Base.Ops = &AlsaOutput;
    s->Base.Request = *request;
    *stream = &s->Base;
    return MdmOk;
}

// Brings a stream that under-ran or was suspended back to prepared: 0 or an error.
static uint32_t Recover(AlsaStream *s, int error)
{
    if (error == -EPIPE)
        return snd_pcm_prepare(s->Pcm) == 0 ? MdmOk : MdmErrorOutput;
    if (error == -ENODEV)
        return MdmErrorOutputLost;
    return snd_pcm_recover(s->Pcm, error, 1) == 0 ? MdmOk : ErrorOf(error);
}

static uint32_t AlsaWaitForRoom(OutputStream *stream, uint32_t frames, int64_t *waitNs)
{
    AlsaStream *s = reinterpret_cast<AlsaStream *>(stream);
    *waitNs = 0;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(s->Pcm);
    if (avail < 0) {
        uint32_t rc = Recover(s, int(avail));
        return rc;   // prepared afresh: the whole buffer is room
    }
    if (snd_pcm_uframes_t(avail) < frames)
        *waitNs = int64_t(frames - uint64_t(avail)) * 1000000000 / s->Base.Request.RateHz;
    return MdmOk;
}

static uint32_t AlsaWrite(OutputStream *stream, const int16_t *samples, uint32_t frames)
{
    AlsaStream *s = reinterpret_cast<AlsaStream *>(stream);
    uint32_t done = 0, channels = s->Base.Request.Channels;
    while (done < frames) {
        snd_pcm_sframes_t n = snd_pcm_writei(s->Pcm, samples + size_t(done) * channels, frames - done);
        if (n < 0) {
            // An under-run: what is written next starts the stream again.
            uint32_t rc = Recover(s, int(n));
            if (rc != MdmOk)
                return rc;
            continue;
        }
        done += uint32_t(n);
    }
    return MdmOk;
}

static uint32_t AlsaDrain(OutputStream *stream, int64_t *leftNs)
{
    AlsaStream *s = reinterpret_cast<AlsaStream *>(stream);
    uint32_t rateHz = s->Base.Request.RateHz;
    *leftNs = 0;
    snd_pcm_state_t state = snd_pcm_state(s->Pcm);
    if (state == SND_PCM_STATE_XRUN)
        return Recover(s, -EPIPE);   // it has run out: all has sounded
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(s->Pcm, &delay) < 0 || delay <= 0) {
        if (state != SND_PCM_STATE_PREPARED)
            snd_pcm_drop(s->Pcm);
        return snd_pcm_prepare(s->Pcm) == 0 ? MdmOk : MdmErrorOutput;
    }
    // Less than the start threshold was written: start it now.
    if (state == SND_PCM_STATE_PREPARED && snd_pcm_start(s->Pcm) < 0)
        return MdmErrorOutput;
    if (snd_pcm_uframes_t(delay) > s->Base.PeriodFrames) {
        *leftNs = int64_t(uint64_t(delay) - s->Base.PeriodFrames) * 1000000000 / rateHz;
        return MdmOk;
    }
    int rc = snd_pcm_drain(s->Pcm);   // about a period at most
    if (rc < 0 && rc != -EPIPE)
        return ErrorOf(rc);
    return snd_pcm_prepare(s->Pcm) == 0 ? MdmOk : MdmErrorOutput;
}

static void AlsaStop(OutputStream *stream)
{
    AlsaStream *s = reinterpret_cast<AlsaStream *>(stream);
    snd_pcm_drop(s->Pcm);
    snd_pcm_prepare(s->Pcm);
}

static void AlsaClose(OutputStream *stream)
{
    AlsaStream *s = reinterpret_cast<AlsaStream *>(stream);
    snd_pcm_close(s->Pcm);
    delete s;
}

const OutputOps AlsaOutput = {"alsa", 1000, AlsaOpen, AlsaWaitForRoom, AlsaWrite, AlsaDrain, AlsaStop, AlsaClose, nullptr};
