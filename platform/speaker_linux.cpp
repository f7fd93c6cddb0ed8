// The speaker on Linux: the back end named by TOLV_SPEAKER (pcspkr, alsa[:PCM],
// log:FILE, null), chosen at the first tone and again whenever the variable
// changes. Tones from all threads of the process are serialised; every call
// lasts its duration, measured on CLOCK_MONOTONIC from the tone's start, also
// when the back end fails. ALSA runs on the speaker's own thread with an
// ordinary stack, because callers may sit on 48 KiB service stacks.
#include "platform/speaker.h"
#include "platform/seam.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

enum SpeakerKind : uint32_t { SpeakerNone, SpeakerPcspkr, SpeakerAlsa, SpeakerLog, SpeakerNull, SpeakerBad };

enum : uint32_t {
    SpeakerSpecBytes = 1024,
    SpeakerRateHz = 48000,
    SpeakerChunkFrames = 480,        // 10 ms per write
    SpeakerAlsaLatencyUs = 40000,
    SpeakerAmplitude = 8000,         // a square wave at full scale is harsh
};

// The process's speaker. Guarded by ToneMutex, which is held for the whole of
// a tone so that tones never overlap.
static pthread_mutex_t ToneMutex = PTHREAD_MUTEX_INITIALIZER;
static struct {
    char Spec[SpeakerSpecBytes];     // TOLV_SPEAKER as last seen ("" = unset)
    uint32_t HaveSpec;               // Spec and Kind are valid
    SpeakerKind Kind;
    char Argument[SpeakerSpecBytes]; // FILE or PCM name
    int LogFd;                       // log: back end, -1 = not open
    int PcspkrFd;                    // pcspkr back end, -1 = not open
} Speaker = {"", 0, SpeakerNone, "", -1, -1};

// The ALSA thread's request. Guarded by AlsaMutex; the thread waits on
// AlsaWake, the caller on AlsaDone.
static pthread_mutex_t AlsaMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t AlsaWake = PTHREAD_COND_INITIALIZER;
static pthread_cond_t AlsaDone = PTHREAD_COND_INITIALIZER;
static struct {
    uint32_t ThreadStarted;
    uint32_t Pending;                 // a tone waits to be played
    uint32_t FrequencyHz, DurationMs;
    uint32_t Result;
    char PcmName[SpeakerSpecBytes];   // the PCM asked for
    char OpenName[SpeakerSpecBytes];  // the PCM that Pcm is open on
    snd_pcm_t *Pcm;                   // touched only by the ALSA thread
} Alsa;

static int64_t MonotonicNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until `deadlineNs` on CLOCK_MONOTONIC; signals do not cut it short.
static void SleepUntilNs(int64_t deadlineNs)
{
    timespec ts;
    ts.tv_sec = time_t(deadlineNs / 1000000000);
    ts.tv_nsec = long(deadlineNs % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// ---- Choosing the back end --------------------------------------------------------

// The PC-speaker input device: /dev/input/by-path/*pcspkr*, else the event
// handler of a device in /proc/bus/input/devices that has SND_TONE. Truth value.
static uint32_t FindPcspkrDevice(char *path, size_t pathSizeBytes)
{
    DIR *dir = opendir("/dev/input/by-path");
    if (dir) {
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            if (strstr(entry->d_name, "pcspkr") && strstr(entry->d_name, "event")) {
                snprintf(path, pathSizeBytes, "/dev/input/by-path/%s", entry->d_name);
                closedir(dir);
                return 1;
            }
        }
        closedir(dir);
    }
    FILE *f = fopen("/proc/bus/input/devices", "re");
    if (!f)
        return 0;
    char line[512];
    char handler[64] = "";
    uint32_t hasTone = 0, found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        if (line[0] == '\n') {   // end of one device's block
            handler[0] = 0;
            hasTone = 0;
            continue;
        }
        if (strncmp(line, "H: Handlers=", 12) == 0) {
            const char *event = strstr(line, "event");
            handler[0] = 0;
            if (event) {
                size_t n = strspn(event + 5, "0123456789");
                if (n > 0 && n < 8)
                    snprintf(handler, sizeof handler, "%.*s", int(5 + n), event);
            }
        } else if (strncmp(line, "B: SND=", 7) == 0) {
            hasTone = (strtoul(line + 7, nullptr, 16) >> SND_TONE) & 1;
        }
        if (hasTone && handler[0]) {
            snprintf(path, pathSizeBytes, "/dev/input/%s", handler);
            found = 1;
        }
    }
    fclose(f);
    return found;
}

static uint32_t OpenPcspkr(void)
{
    if (Speaker.PcspkrFd >= 0)
        return 1;
    char path[512];
    if (!FindPcspkrDevice(path, sizeof path))
        return 0;
    Speaker.PcspkrFd = SeamOpen(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0);
    return Speaker.PcspkrFd >= 0;
}

static void CloseBackEnds(void)
{
    if (Speaker.LogFd >= 0)
        close(Speaker.LogFd);
    if (Speaker.PcspkrFd >= 0)
        close(Speaker.PcspkrFd);
    Speaker.LogFd = -1;
    Speaker.PcspkrFd = -1;
}

// Re-reads TOLV_SPEAKER; when it changed, closes the old back end and parses
// the new one. Called with ToneMutex held.
static void ChooseBackEnd(void)
{
    const char *spec = getenv("TOLV_SPEAKER");
    if (!spec)
        spec = "";
    if (Speaker.HaveSpec && strcmp(spec, Speaker.Spec) == 0)
        return;
    CloseBackEnds();
    snprintf(Speaker.Spec, sizeof Speaker.Spec, "%s", spec);
    Speaker.HaveSpec = 1;
    Speaker.Argument[0] = 0;
    if (strlen(spec) >= SpeakerSpecBytes) {
        Speaker.Kind = SpeakerBad;
    } else if (spec[0] == 0) {
        // Default: the PC speaker when this process can use it, else ALSA.
        Speaker.Kind = OpenPcspkr() ? SpeakerPcspkr : SpeakerAlsa;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "default");
    } else if (strcmp(spec, "pcspkr") == 0) {
        Speaker.Kind = SpeakerPcspkr;
    } else if (strcmp(spec, "alsa") == 0) {
        Speaker.Kind = SpeakerAlsa;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "default");
    } else if (strncmp(spec, "alsa:", 5) == 0 && spec[5]) {
        Speaker.Kind = SpeakerAlsa;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "%s", spec + 5);
    } else if (strncmp(spec, "log:", 4) == 0 && spec[4]) {
        Speaker.Kind = SpeakerLog;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "%s", spec + 4);
    } else if (strcmp(spec, "null") == 0) {
        Speaker.Kind = SpeakerNull;
    } else {
        Speaker.Kind = SpeakerBad;
    }
}

// ---- Back ends ---------------------------------------------------------------------

static uint32_t LogTone(int64_t startNs, uint32_t frequencyHz, uint32_t durationMs)
{
    if (Speaker.LogFd < 0)
        Speaker.LogFd = SeamOpen(Speaker.Argument, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (Speaker.LogFd < 0)
        return HostErrorIo;
    char line[80];
    int n = snprintf(line, sizeof line, "%lld %u %u\n", (long long)startNs, frequencyHz, durationMs);
    // One write per line, so lines from several processes never interleave.
    ssize_t written = SeamWrite(Speaker.LogFd, line, size_t(n));
    return written == n ? HostOk : HostErrorIo;
}

static uint32_t PcspkrWrite(uint32_t frequencyHz)
{
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = int(frequencyHz);
    ssize_t n;
    do
        n = write(Speaker.PcspkrFd, &event, sizeof event);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof event) ? HostOk : HostErrorIo;
}

// ALSA prints its own errors to stderr; a missing device is an ordinary
// result here (HostErrorIo), reported by the caller as it sees fit.
static void AlsaQuiet(const char *, int, const char *, int, const char *, ...) {}

// Opens (or keeps) the PCM named in Alsa.PcmName. On the ALSA thread only.
static uint32_t AlsaOpen(void)
{
    snd_lib_error_set_handler(AlsaQuiet);
    if (Alsa.Pcm && strcmp(Alsa.OpenName, Alsa.PcmName) == 0)
        return 1;
    if (Alsa.Pcm)
        snd_pcm_close(Alsa.Pcm);
    Alsa.Pcm = nullptr;
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, Alsa.PcmName, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return 0;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, SpeakerRateHz, 1,
                           SpeakerAlsaLatencyUs) < 0) {
        snd_pcm_close(pcm);
        return 0;
    }
    Alsa.Pcm = pcm;
    snprintf(Alsa.OpenName, sizeof Alsa.OpenName, "%s", Alsa.PcmName);
    return 1;
}

// Plays one square-wave tone and drains it. On the ALSA thread only.
static uint32_t AlsaPlay(uint32_t frequencyHz, uint32_t durationMs)
{
    if (!AlsaOpen())
        return HostErrorIo;
    if (frequencyHz == SpeakerSilenceHz || frequencyHz == 0)
        return HostOk;   // the caller waits out the rest
    uint64_t totalFrames = uint64_t(durationMs) * SpeakerRateHz / 1000;
    // Half a period in frames, in 1/65536ths, so high tones stay in tune.
    uint64_t halfPeriodQ16 = (uint64_t(SpeakerRateHz) << 16) / (2 * uint64_t(frequencyHz));
    if (halfPeriodQ16 == 0)
        halfPeriodQ16 = 1;
    int16_t chunk[SpeakerChunkFrames];
    uint64_t frame = 0;
    uint32_t rc = HostOk;
    snd_pcm_prepare(Alsa.Pcm);
    while (frame < totalFrames && rc == HostOk) {
        uint64_t left = totalFrames - frame;
        uint32_t count = left < uint64_t(SpeakerChunkFrames) ? uint32_t(left) : uint32_t(SpeakerChunkFrames);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t half = ((frame + i) << 16) / halfPeriodQ16;
            chunk[i] = (half & 1) ? -int16_t(SpeakerAmplitude) : int16_t(SpeakerAmplitude);
        }
        uint32_t done = 0;
        while (done < count) {
            snd_pcm_sframes_t n = snd_pcm_writei(Alsa.Pcm, chunk + done, count - done);
            if (n < 0)
                n = snd_pcm_recover(Alsa.Pcm, int(n), 1);
            if (n < 0) {
                rc = HostErrorIo;
                break;
            }
            done += uint32_t(n);
        }
        frame += count;
    }
    if (rc == HostOk)
        snd_pcm_drain(Alsa.Pcm);
    else
        snd_pcm_drop(Alsa.Pcm);
    if (rc != HostOk) {
        // Open afresh next time: the device may have gone away.
        snd_pcm_close(Alsa.Pcm);
        Alsa.Pcm = nullptr;
    }
    return rc;
}

static void *AlsaThread(void *)
{
    pthread_mutex_lock(&AlsaMutex);
    for (;;) {
        while (!Alsa.Pending)
            pthread_cond_wait(&AlsaWake, &AlsaMutex);
        uint32_t frequencyHz = Alsa.FrequencyHz, durationMs = Alsa.DurationMs;
        pthread_mutex_unlock(&AlsaMutex);
        uint32_t rc = AlsaPlay(frequencyHz, durationMs);
        pthread_mutex_lock(&AlsaMutex);
        Alsa.Result = rc;
        Alsa.Pending = 0;
        pthread_cond_broadcast(&AlsaDone);
    }
    return nullptr;
}

// Hands the tone to the ALSA thread and waits until it was played.
static uint32_t AlsaTone(uint32_t frequencyHz, uint32_t durationMs)
{
    pthread_mutex_lock(&AlsaMutex);
    if (!Alsa.ThreadStarted) {
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // Signals go to the callers' threads, never to this helper.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        int started = pthread_create(&thread, &attributes, AlsaThread, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attributes);
        if (started != 0) {
            pthread_mutex_unlock(&AlsaMutex);
            return HostErrorIo;
        }
        Alsa.ThreadStarted = 1;
    }
    snprintf(Alsa.PcmName, sizeof Alsa.PcmName, "%s", Speaker.Argument);
    Alsa.FrequencyHz = frequencyHz;
    Alsa.DurationMs = durationMs;
    Alsa.Pending = 1;
    pthread_cond_signal(&AlsaWake);
    while (Alsa.Pending)
        pthread_cond_wait(&AlsaDone, &AlsaMutex);
    uint32_t rc = Alsa.Result;
    pthread_mutex_unlock(&AlsaMutex);
    return rc;
}

HOST_API uint32_t SpeakerBeep(uint32_t frequencyHz, uint32_t durationMs)
{
    pthread_mutex_lock(&ToneMutex);
    ChooseBackEnd();
    int64_t startNs = MonotonicNs();
    int64_t endNs = startNs + int64_t(durationMs) * 1000000;
    uint32_t rc = HostOk;
    switch (Speaker.Kind) {
    case SpeakerLog:
        rc = LogTone(startNs, frequencyHz, durationMs);
        break;
    case SpeakerNull:
        break;
    case SpeakerPcspkr:
        if (!OpenPcspkr()) {
            rc = HostErrorIo;
        } else if (frequencyHz != SpeakerSilenceHz && frequencyHz != 0 && durationMs > 0) {
            rc = PcspkrWrite(frequencyHz);
            SleepUntilNs(endNs);
            if (PcspkrWrite(0) != HostOk)
                rc = HostErrorIo;
        }
        break;
    case SpeakerAlsa:
        rc = durationMs > 0 ? AlsaTone(frequencyHz, durationMs) : HostOk;
        break;
    default:
        rc = HostErrorIo;
        break;
    }
    SleepUntilNs(endNs);
    pthread_mutex_unlock(&ToneMutex);
    return rc;
}
