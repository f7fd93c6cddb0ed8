// SPDX-License-Identifier: MIT
// A paced ALSA playback device for tests and benchmarks: an external I/O
// plugin (type "tolvpaced") with no hardware behind it that consumes frames at
// real-time pace from the moment the stream starts, and logs to a file when
// things happen, so a test can see when each sound would have been heard.
//
// Config:  pcm.NAME { type tolvpaced  log "/path/file"  [gap_us N] [threshold N] }
//
// The log, one line per event, every time a CLOCK_MONOTONIC time in ns:
//   open RATE CHANNELS PERIOD BUFFER    hw_params taken (frames)
//   prepare T
//   start T                             the stream starts consuming frames
//   write T POS FRAMES                  the application handed frames POS.. at T
//   sound T POS                         first non-silent frame after a silence,
//                                       T = start + POS / rate, when it is consumed
//   quiet T POS                         first frame of a silence of gap_us or more
//   xrun T POS                          the device ran dry at frame POS
//   stop T POS                          drop, end of drain or close; POS consumed
// POS counts frames from the last prepare. A frame is silent when every sample
// has |s| <= threshold (default 0); silences shorter than gap_us (default
// 1000) do not count, so zero crossings of a wave are not silences.
//
// The device consumes continuously: frame POS sounds at start + POS / rate
// provided it was written by then; a frame not written in time is an xrun,
// found at the next call. Every call first brings the consumption up to now,
// so all times are exact, not sampled. Formats: S16_LE, 1-8 channels.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

struct PacedDevice {
    snd_pcm_ioplug_t Io;
    pthread_mutex_t Lock;        // guards everything below: some callbacks run outside ALSA's lock
    int LogFd;
    int TimerFd;
    uint32_t GapFrames;          // from gap_us at hw_params
    uint32_t GapUs;
    int32_t Threshold;
    uint32_t RateHz, Channels;
    uint64_t BufferFrames, AvailMin;
    uint64_t Boundary;           // where positions given to ALSA wrap
    int16_t *Ring;               // BufferFrames frames, indexed by POS % BufferFrames
    uint64_t Written;            // frames handed over since prepare
    uint64_t Consumed;           // frames consumed since prepare
    int64_t StartNs;             // 0 while not running
    uint32_t Xrun;
    // Silence tracking over consumed frames.
    uint32_t Sounding;           // 1 inside a sound
    uint64_t SilentRun;          // silent frames in a row
    uint64_t SilentFrom;         // where that run began
};

int64_t NowNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void LogLine(PacedDevice *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(PacedDevice *p, const char *format, ...)
{
    char line[200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > int(sizeof line) - 2)
        n = int(sizeof line) - 2;
    line[n++] = '\n';
    if (write(p->LogFd, line, size_t(n)) < 0) {
    }
}

int64_t FrameTimeNs(const PacedDevice *p, uint64_t pos)
{
    return p->StartNs + int64_t(pos * 1000000000ull / p->RateHz);
}

uint32_t IsSilentFrame(const PacedDevice *p, const int16_t *frame)
{
    for (uint32_t c = 0; c < p->Channels; c++) {
        int32_t s = frame[c];
        if (s > p->Threshold || -s > p->Threshold)
            return 0;
    }
    return 1;
}

// Looks at frames [Consumed, to) as they sound, logging sound and quiet edges.
void ConsumeTo(PacedDevice *p, uint64_t to)
{
    for (uint64_t pos = p->Consumed; pos < to; pos++) {
        const int16_t *frame = p->Ring + (pos % p->BufferFrames) * p->Channels;
        if (!IsSilentFrame(p, frame)) {
            if (!p->Sounding)
                LogLine(p, "sound %lld %llu", (long long)FrameTimeNs(p, pos), (unsigned long long)pos);
            p->Sounding = 1;
            p->SilentRun = 0;
            continue;
        }
        if (p->SilentRun++ == 0)
            p->SilentFrom = pos;
        if (p->Sounding && p->SilentRun >= p->GapFrames) {
            p->Sounding = 0;
            LogLine(p, "quiet %lld %llu", (long long)FrameTimeNs(p, p->SilentFrom),
                    (unsigned long long)p->SilentFrom);
        }
    }
    p->Consumed = to;
}

// Brings the consumption up to now; a stream that ran dry becomes an xrun,
// except while draining, where running dry is the end.
void Advance(PacedDevice *p)
{
    if (p->StartNs == 0 || p->Xrun)
        return;
    int64_t elapsedNs = NowNs() - p->StartNs;
    uint64_t due = elapsedNs <= 0 ? 0 : uint64_t(elapsedNs) * p->RateHz / 1000000000ull;
    if (due <= p->Written) {
        ConsumeTo(p, due);
        return;
    }
    ConsumeTo(p, p->Written);
    if (p->Io.state == SND_PCM_STATE_DRAINING)
        return;
    p->Xrun = 1;
    LogLine(p, "xrun %lld %llu", (long long)FrameTimeNs(p, p->Written), (unsigned long long)p->Written);
}

int PacedStart(snd_pcm_ioplug_t *io)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    p->StartNs = NowNs();
    LogLine(p, "start %lld", (long long)p->StartNs);
    pthread_mutex_unlock(&p->Lock);
    return 0;
}

int PacedStop(snd_pcm_ioplug_t *io)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    if (p->StartNs != 0) {
        Advance(p);
        LogLine(p, "stop %lld %llu", (long long)NowNs(), (unsigned long long)p->Consumed);
    }
    p->StartNs = 0;
    pthread_mutex_unlock(&p->Lock);
    return 0;
}

snd_pcm_sframes_t PacedPointer(snd_pcm_ioplug_t *io)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    Advance(p);
    snd_pcm_sframes_t result = p->Xrun ? -EPIPE : snd_pcm_sframes_t(p->Consumed % p->Boundary);
    pthread_mutex_unlock(&p->Lock);
    return result;
}

snd_pcm_sframes_t PacedTransfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t size)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    Advance(p);
    if (p->Xrun) {
        pthread_mutex_unlock(&p->Lock);
        return -EPIPE;
    }
    uint64_t room = p->BufferFrames - (p->Written - p->Consumed);
    if (size > room)
        size = snd_pcm_uframes_t(room);
    const char *src = static_cast<const char *>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    size_t frameBytes = p->Channels * sizeof(int16_t);
    for (snd_pcm_uframes_t f = 0; f < size; f++)
        memcpy(p->Ring + ((p->Written + f) % p->BufferFrames) * p->Channels, src + f * frameBytes, frameBytes);
    LogLine(p, "write %lld %llu %lu", (long long)NowNs(), (unsigned long long)p->Written, (unsigned long)size);
    p->Written += size;
    pthread_mutex_unlock(&p->Lock);
    return snd_pcm_sframes_t(size);
}

int PacedHwParams(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    free(p->Ring);
    p->RateHz = io->rate;
    p->Channels = io->channels;
    p->BufferFrames = io->buffer_size;
    p->AvailMin = io->period_size;
    // ALSA's own boundary: the buffer size doubled while it fits.
    p->Boundary = p->BufferFrames;
    while (p->Boundary * 2 <= uint64_t(LONG_MAX) - p->BufferFrames)
        p->Boundary *= 2;
    p->GapFrames = uint32_t(uint64_t(p->GapUs) * p->RateHz / 1000000);
    if (p->GapFrames == 0)
        p->GapFrames = 1;
    p->Ring = static_cast<int16_t *>(calloc(p->BufferFrames, p->Channels * sizeof(int16_t)));
    LogLine(p, "open %u %u %lu %lu", p->RateHz, p->Channels, (unsigned long)io->period_size,
            (unsigned long)io->buffer_size);
    int rc = p->Ring ? 0 : -ENOMEM;
    pthread_mutex_unlock(&p->Lock);
    return rc;
}

int PacedSwParams(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    snd_pcm_uframes_t availMin = 0;
    snd_pcm_sw_params_get_avail_min(params, &availMin);
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_boundary(params, &boundary);
    pthread_mutex_lock(&p->Lock);
    p->AvailMin = availMin ? availMin : 1;
    if (boundary)
        p->Boundary = boundary;
    pthread_mutex_unlock(&p->Lock);
    return 0;
}

int PacedPrepare(snd_pcm_ioplug_t *io)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    pthread_mutex_lock(&p->Lock);
    p->Written = p->Consumed = 0;
    p->StartNs = 0;
    p->Xrun = 0;
    p->Sounding = 0;
    p->SilentRun = 0;
    LogLine(p, "prepare %lld", (long long)NowNs());
    pthread_mutex_unlock(&p->Lock);
    return 0;
}

// The timer ticks every millisecond; a tick means "look again": room is
// reported only when there is at least avail_min of it.
int PacedPollRevents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    uint64_t ticks;
    if (read(p->TimerFd, &ticks, sizeof ticks) < 0) {
    }
    *revents = 0;
    if (nfds == 0 || (pfd[0].revents & POLLIN) == 0)
        return 0;
    pthread_mutex_lock(&p->Lock);
    Advance(p);
    if (p->Xrun)
        *revents = POLLERR;
    else if (io->state == SND_PCM_STATE_DRAINING || p->BufferFrames - (p->Written - p->Consumed) >= p->AvailMin)
        *revents = POLLOUT;
    pthread_mutex_unlock(&p->Lock);
    return 0;
}

int PacedClose(snd_pcm_ioplug_t *io)
{
    PacedDevice *p = static_cast<PacedDevice *>(io->private_data);
    if (p->StartNs != 0) {
        Advance(p);
        LogLine(p, "stop %lld %llu", (long long)NowNs(), (unsigned long long)p->Consumed);
    }
    close(p->TimerFd);
    close(p->LogFd);
    free(p->Ring);
    pthread_mutex_destroy(&p->Lock);
    free(p);
    return 0;
}

const snd_pcm_ioplug_callback_t PacedCallbacks = {
    .start = PacedStart,
    .stop = PacedStop,
    .pointer = PacedPointer,
    .transfer = PacedTransfer,
    .close = PacedClose,
    .hw_params = PacedHwParams,
    .sw_params = PacedSwParams,
    .prepare = PacedPrepare,
    .poll_revents = PacedPollRevents,
};

int SetConstraints(snd_pcm_ioplug_t *io)
{
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 1000, 384000);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    if (rc == 0)
        rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 << 20);
    return rc;
}

} // namespace

extern "C" __attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(tolvpaced)
{
    const char *logPath = nullptr;
    long gapUs = 1000, threshold = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "log") == 0 && snd_config_get_string(n, &logPath) == 0)
            continue;
        if (strcmp(id, "gap_us") == 0 && snd_config_get_integer(n, &gapUs) == 0 && gapUs >= 0)
            continue;
        if (strcmp(id, "threshold") == 0 && snd_config_get_integer(n, &threshold) == 0 && threshold >= 0)
            continue;
        SNDERR("tolvpaced: bad field %s", id);
        return -EINVAL;
    }
    if (logPath == nullptr || stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    PacedDevice *p = static_cast<PacedDevice *>(calloc(1, sizeof(PacedDevice)));
    if (p == nullptr)
        return -ENOMEM;
    pthread_mutex_init(&p->Lock, nullptr);
    p->GapUs = uint32_t(gapUs);
    p->Threshold = int32_t(threshold);
    p->LogFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    p->TimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec tick = {{0, 1000000}, {0, 1000000}};
    int rc = p->LogFd < 0 || p->TimerFd < 0 ? -errno : 0;
    if (rc == 0 && timerfd_settime(p->TimerFd, 0, &tick, nullptr) != 0)
        rc = -errno;
    if (rc == 0) {
        p->Io.version = SND_PCM_IOPLUG_VERSION;
        p->Io.name = "TOLV paced test device";
        p->Io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
        p->Io.poll_fd = p->TimerFd;
        p->Io.poll_events = POLLIN;
        p->Io.mmap_rw = 0;
        p->Io.callback = &PacedCallbacks;
        p->Io.private_data = p;
        rc = snd_pcm_ioplug_create(&p->Io, name, stream, mode);
    }
    if (rc == 0) {
        rc = SetConstraints(&p->Io);
        if (rc < 0) {
            snd_pcm_ioplug_delete(&p->Io);   // calls PacedClose
            return rc;
        }
        *pcmp = p->Io.pcm;
        return 0;
    }
    if (p->LogFd >= 0)
        close(p->LogFd);
    if (p->TimerFd >= 0)
        close(p->TimerFd);
    pthread_mutex_destroy(&p->Lock);
    free(p);
    return rc;
}

// A braced extern "C" block, not the one-line form, so that this defines the
// version symbol alsa-lib looks for rather than only declaring it.
extern "C" {
__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(tolvpaced)
}
