// SPDX-License-Identifier: MIT
// The wav output: what is played is appended to a WAV file at real-time
// pace. A missing or empty file is created as 16-bit PCM WAV at the
// element's rate and channels; an existing WAV keeps its own rate, channels
// and encoding, and frames are converted to them (channels by averaging,
// rate by linear interpolation; equal formats are copied exactly). One player
// appends at a time (an exclusive lock on the file, held while the stream is
// open); the chunk sizes stay current, so a reader sees every period so far.
#include "platform/mdm/internal.h"
#include "platform/profile/files.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct Resampler {
    uint32_t InRateHz, OutRateHz;
    uint32_t Primed;
    uint64_t NextNum;              // next output's place after Prev, in 1/OutRateHz frames
    int16_t Prev[MdmMaxChannels];
};

struct WavStream {
    OutputStream Base;
    int Fd;
    SNDFILE *File;
    uint32_t RateHz, Channels;     // what the file takes
    Resampler Rate;
    PaceClock Clock;
    uint32_t Flushed;              // the resampler's last frame is out
    int16_t Mapped[MdmPeriodFramesMax * MdmMaxChannels];
    int16_t Converted[MdmPeriodFramesMax * MdmMaxChannels];
};

static uint32_t IsWaveMajor(int format)
{
    int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

static uint32_t OpenWavFile(WavStream *out, const OutputRequest *request)
{
    // Never through a link someone else controls (a planted /tmp name).
    int32_t fd = -1;
    if (FileOpenForWrite(request->Target, FileWriteShared, O_RDWR | O_CREAT | O_NONBLOCK, 0600, &fd, nullptr, 0) !=
        HostOk)
        return MdmErrorOutput;
    out->Fd = fd;
    struct stat st;
    if (fstat(out->Fd, &st) != 0 || !S_ISREG(st.st_mode))
        goto fail;
    // One player appends at a time; another process's play may be ending.
    {
        int64_t endNs = MonotonicNs() + int64_t(MdmOutputWaitMs) * 1000000;
        while (flock(out->Fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || MonotonicNs() > endNs ||
                !request->KeepTrying(request->KeepTryingContext))
                goto fail;
            SleepMs(5);
        }
    }
    fcntl(out->Fd, F_SETFL, fcntl(out->Fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(out->Fd, &st) != 0)
        goto fail;
    {
        SF_INFO info = {};
        if (st.st_size == 0) {
            info.samplerate = int(out->RateHz);
            info.channels = int(out->Channels);
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            out->File = sf_open_fd(out->Fd, SFM_WRITE, &info, SF_FALSE);
        } else {
            out->File = sf_open_fd(out->Fd, SFM_RDWR, &info, SF_FALSE);
            if (out->File && (!IsWaveMajor(info.format) || info.channels < 1 || info.channels > int(MdmMaxChannels) ||
                              info.samplerate < int(MdmMinRateHz) || info.samplerate > int(MdmMaxRateHz))) {
                sf_close(out->File);
                out->File = nullptr;
            }
            if (out->File && sf_seek(out->File, 0, SEEK_END | SFM_WRITE) < 0) {
                sf_close(out->File);
                out->File = nullptr;
            }
        }
        if (!out->File)
            goto fail;
        // Keep the chunk sizes current, so a reader sees every period written so far.
        sf_command(out->File, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        out->Rate.InRateHz = out->RateHz;
        out->RateHz = uint32_t(info.samplerate);
        out->Channels = uint32_t(info.channels);
        out->Rate.OutRateHz = out->RateHz;
    }
    return MdmOk;
fail:
    close(out->Fd);   // drops the lock too
    out->Fd = -1;
    return MdmErrorOutput;
}

// Maps `frames` frames from `inChannels` to `outChannels`: output channel c
// is the average of the input channels i with i % outChannels == c, or input
// channel c % inChannels when there are fewer inputs. Returns the frame count.
static uint32_t MapChannels(const int16_t *in, uint32_t frames, uint32_t inChannels, int16_t *out,
                            uint32_t outChannels)
{
    for (uint32_t f = 0; f < frames; f++) {
        const int16_t *src = in + size_t(f) * inChannels;
        int16_t *dst = out + size_t(f) * outChannels;
        for (uint32_t c = 0; c < outChannels; c++) {
            if (inChannels <= outChannels) {
                dst[c] = src[c % inChannels];
                continue;
            }
            int32_t sum = 0, count = 0;
            for (uint32_t i = c; i < inChannels; i += outChannels) {
                sum += src[i];
                count++;
            }
            dst[c] = int16_t(sum / count);
        }
    }
    return frames;
}

// Linear interpolation from InRateHz to OutRateHz over a stream fed in
// pieces: output k lies at input place k * In / Out. Returns frames written
// (at most `outCapacity`, which the caller sizes for a period).
static uint32_t Resample(Resampler *r, const int16_t *in, uint32_t frames, uint32_t channels, int16_t *out,
                         uint32_t outCapacity)
{
    uint32_t written = 0;
    for (uint32_t f = 0; f < frames; f++) {
        const int16_t *cur = in + size_t(f) * channels;
        if (!r->Primed) {
            memcpy(r->Prev, cur, channels * sizeof(int16_t));
            r->Primed = 1;
            r->NextNum = 0;
            continue;
        }
        while (r->NextNum < r->OutRateHz && written < outCapacity) {
            int16_t *dst = out + size_t(written) * channels;
            for (uint32_t c = 0; c < channels; c++)
                dst[c] = int16_t(r->Prev[c] + (int64_t(cur[c]) - r->Prev[c]) * int64_t(r->NextNum) /
                                                  int64_t(r->OutRateHz));
            written++;
            r->NextNum += r->InRateHz;
        }
        r->NextNum -= r->OutRateHz;
        memcpy(r->Prev, cur, channels * sizeof(int16_t));
    }
    return written;
}

// The output at the last input frame, when one falls exactly there.
static uint32_t ResampleFlush(Resampler *r, uint32_t channels, int16_t *out)
{
    if (!r->Primed || r->NextNum != 0)
        return 0;
    memcpy(out, r->Prev, channels * sizeof(int16_t));
    return 1;
}

static uint32_t WavOpen(const OutputRequest *request, OutputStream **stream)
{
    *stream = nullptr;
    if (request->Target[0] == '\0')
        return MdmErrorOutput;
    WavStream *s = new (std::nothrow) WavStream();
    if (s == nullptr)
        return MdmErrorOutput;
    s->Fd = -1;
    s->RateHz = request->RateHz;
    s->Channels = request->Channels;
    uint32_t rc = OpenWavFile(s, request);
    if (rc != MdmOk) {
        delete s;
        return rc;
    }
    s->Base.Ops = &WavOutput;
    s->Base.Request = *request;
    s->Base.PeriodFrames = request->RateHz / (1000 / MdmPeriodMs);
    s->Clock.RateHz = request->RateHz;
    *stream = &s->Base;
    return MdmOk;
}

static uint32_t WavWaitForRoom(OutputStream *stream, uint32_t, int64_t *waitNs)
{
    *waitNs = PaceBehindNs(&reinterpret_cast<WavStream *>(stream)->Clock);
    return MdmOk;
}

static uint32_t WavWrite(OutputStream *stream, const int16_t *samples, uint32_t frames)
{
    WavStream *s = reinterpret_cast<WavStream *>(stream);
    PaceWrote(&s->Clock, frames);
    uint32_t channels = s->Base.Request.Channels;
    const int16_t *data = samples;
    if (channels != s->Channels) {
        MapChannels(samples, frames, channels, s->Mapped, s->Channels);
        data = s->Mapped;
    }
    if (s->Rate.InRateHz != s->Rate.OutRateHz) {
        uint32_t capacity = uint32_t(uint64_t(s->Base.PeriodFrames) * s->Rate.OutRateHz / s->Rate.InRateHz) + 2;
        if (capacity > MdmPeriodFramesMax)
            capacity = MdmPeriodFramesMax;
        frames = Resample(&s->Rate, data, frames, s->Channels, s->Converted, capacity);
        data = s->Converted;
    }
    if (frames > 0 && sf_writef_short(s->File, data, sf_count_t(frames)) != sf_count_t(frames)) {
        NoteLostOutputWrite();
        return MdmErrorOutput;
    }
    return MdmOk;
}

// A new play starts a new stretch of the file: the resampler starts afresh.
static void WavRestart(WavStream *s)
{
    PaceReset(&s->Clock);
    s->Rate.Primed = 0;
    s->Rate.NextNum = 0;
    s->Flushed = 0;
}

static uint32_t WavDrain(OutputStream *stream, int64_t *leftNs)
{
    WavStream *s = reinterpret_cast<WavStream *>(stream);
    if (!s->Flushed) {
        s->Flushed = 1;
        if (s->Rate.InRateHz != s->Rate.OutRateHz && ResampleFlush(&s->Rate, s->Channels, s->Converted) &&
            sf_writef_short(s->File, s->Converted, 1) != 1) {
            NoteLostOutputWrite();
            return MdmErrorOutput;
        }
    }
    *leftNs = PaceBehindNs(&s->Clock);
    if (*leftNs == 0)
        WavRestart(s);
    return MdmOk;
}

static void WavStop(OutputStream *stream) { WavRestart(reinterpret_cast<WavStream *>(stream)); }

static void WavClose(OutputStream *stream)
{
    WavStream *s = reinterpret_cast<WavStream *>(stream);
    sf_close(s->File);   // writes the final chunk sizes
    close(s->Fd);        // and lets the next player have the file
    delete s;
}

const OutputOps WavOutput = {"wav", 0, WavOpen, WavWaitForRoom, WavWrite, WavDrain, WavStop, WavClose, nullptr};
