// SPDX-License-Identifier: MIT
// The speaker's ALSA stream output (see output.h for the contract), a module
// of its own (libspeaker_alsa.so) that the speaker loads at its first ALSA
// tone, so that no program maps ALSA for the host library's sake.
// One PCM, mono S16 at the speaker's rate, a short period so the queue can
// stay small, and a start threshold of the lead the speaker writes first, so
// that a tune's sounds follow one another in one running stream.
#include "platform/speaker/output.h"
#include "platform/kernel/host.h"

#include <alsa/asoundlib.h>

#include <cerrno>

enum : uint32_t {
    AlsaPeriodUs = 5000,
    AlsaSilenceFrames = 480,
};

// Touched only by the speaker's stream thread.
static struct {
    snd_pcm_t *Pcm;
    uint32_t StartFrames;   // silence written after an under-run
} AlsaSpeaker;

// ALSA prints its own errors to stderr; a missing device is an ordinary
// result here (HostErrorIo), reported by the speaker's caller as it sees fit.
static void AlsaQuiet(const char *, int, const char *, int, const char *, ...) {}

static uint32_t AlsaSetParameters(snd_pcm_t *pcm, uint32_t rateHz, uint32_t bufferFrames, uint32_t startFrames)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    unsigned int periodUs = AlsaPeriodUs;
    snd_pcm_uframes_t buffer = bufferFrames;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, rateHz, 0) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
        return HostErrorIo;
    snd_pcm_uframes_t period = 0, actualBuffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &actualBuffer);
    // The stream starts once the lead is queued, or the whole queue when the
    // device gave less room than asked.
    snd_pcm_uframes_t start = startFrames < actualBuffer ? startFrames : actualBuffer;
    if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_set_start_threshold(pcm, sw, start) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm, sw, period) < 0 || snd_pcm_sw_params(pcm, sw) < 0)
        return HostErrorIo;
    AlsaSpeaker.StartFrames = uint32_t(start);
    return HostOk;
}

static void AlsaClose(void)
{
    if (AlsaSpeaker.Pcm)
        snd_pcm_close(AlsaSpeaker.Pcm);
    AlsaSpeaker.Pcm = nullptr;
}

static uint32_t AlsaOpen(const char *device, uint32_t rateHz, uint32_t bufferFrames, uint32_t startFrames)
{
    AlsaClose();
    snd_lib_error_set_handler(AlsaQuiet);
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, device[0] ? device : "default", SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return HostErrorIo;
    if (AlsaSetParameters(pcm, rateHz, bufferFrames, startFrames) != HostOk || snd_pcm_prepare(pcm) < 0) {
        snd_pcm_close(pcm);
        return HostErrorIo;
    }
    AlsaSpeaker.Pcm = pcm;
    return HostOk;
}

// Writes all `count` frames. After an under-run the stream is prepared again
// and `refill` frames of silence go first, so the restart has its lead.
static uint32_t AlsaWriteAll(const int16_t *frames, uint32_t count, uint32_t refill)
{
    uint32_t done = 0;
    while (done < count) {
        snd_pcm_sframes_t n = snd_pcm_writei(AlsaSpeaker.Pcm, frames + done, count - done);
        if (n >= 0) {
            done += uint32_t(n);
            continue;
        }
        if (n == -EINTR || n == -EAGAIN)
            continue;
        if (n == -ESTRPIPE) {
            while (snd_pcm_resume(AlsaSpeaker.Pcm) == -EAGAIN)
                usleep(1000);
        }
        if ((n == -EPIPE || n == -ESTRPIPE) && snd_pcm_prepare(AlsaSpeaker.Pcm) == 0) {
            static const int16_t silence[AlsaSilenceFrames] = {};
            for (uint32_t left = refill; left > 0;) {
                uint32_t part = left < AlsaSilenceFrames ? left : uint32_t(AlsaSilenceFrames);
                if (AlsaWriteAll(silence, part, 0) != HostOk)
                    return HostErrorIo;
                left -= part;
            }
            continue;
        }
        return HostErrorIo;
    }
    return HostOk;
}

static uint32_t AlsaWrite(const int16_t *frames, uint32_t count)
{
    if (!AlsaSpeaker.Pcm)
        return HostErrorIo;
    return AlsaWriteAll(frames, count, AlsaSpeaker.StartFrames);
}

static uint32_t AlsaDrain(void)
{
    if (!AlsaSpeaker.Pcm)
        return HostErrorIo;
    // A stream that never reached its start threshold is started first, so
    // that a short sound is heard and not dropped.
    snd_pcm_sframes_t queued = 0;
    if (snd_pcm_state(AlsaSpeaker.Pcm) == SND_PCM_STATE_PREPARED && snd_pcm_delay(AlsaSpeaker.Pcm, &queued) == 0 &&
        queued > 0)
        snd_pcm_start(AlsaSpeaker.Pcm);
    int rc = snd_pcm_drain(AlsaSpeaker.Pcm);
    // After a drain the stream is set up but stopped; prepared, the next
    // write starts it again.
    if (snd_pcm_prepare(AlsaSpeaker.Pcm) < 0)
        return HostErrorIo;
    return rc < 0 && rc != -EPIPE ? HostErrorIo : HostOk;
}

static const SpeakerStreamOutput AlsaOutputRecord = {"alsa", AlsaOpen, AlsaWrite, AlsaDrain, AlsaClose};

HOST_API const SpeakerStreamOutput *SpeakerAlsaOutput(void) { return &AlsaOutputRecord; }
