// SPDX-License-Identifier: MIT
// The speaker on Linux: the back end named by TOLV_SPEAKER (pcspkr, pulse[:SINK],
// alsa[:PCM], log:FILE, null), chosen at the first tone and again whenever the
// variable changes. Tones from all threads of the process are serialised.
//
// Sounds keep one schedule. A sound asked for within a few milliseconds of
// the scheduled end of the one before continues it: it starts at that end,
// not at the moment of the call, and lasts to its own deadline on
// CLOCK_MONOTONIC. So the small lateness of each wake-up never adds up over
// a tune; a later call starts a schedule of its own.
//
// The stream back ends (alsa, pulse; contract in speaker_output.h) run on the
// speaker's own thread with an ordinary stack, because callers may sit on
// 48 KiB service stacks. That thread renders the sounds into one running
// stream, tones and silences alike as samples, behind a short lead of
// silence: each sound lands as many samples after the one before as its
// start lies after that one's end, so the stream keeps the callers' times
// exactly. It drains the stream once no sound has followed for a while and
// lets go of the device after a second without sound.
#include "platform/speaker/speaker.h"
#include "platform/kernel/module.h"
#include "platform/kernel/seam.h"
#include "platform/desktop/soundserver.h"
#include "platform/speaker/output.h"
#include "platform/profile/files.h"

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

#include <atomic>
#include <cerrno>

enum SpeakerKind : uint32_t {
    SpeakerNone,
    SpeakerPcspkr,
    SpeakerPulse,
    SpeakerAlsa,
    SpeakerLog,
    SpeakerNull,
    SpeakerBad,
};

enum : uint32_t {
    SpeakerSpecBytes = 1024,
    SpeakerRateHz = 48000,
    SpeakerChunkFrames = 240,       // 5 ms per write
    SpeakerBufferFrames = 1920,     // 40 ms of queue
    SpeakerLeadFrames = 960,        // 20 ms of silence before a schedule's first sound
    SpeakerAmplitude = 8000,        // a square wave at full scale is harsh
};

// A call this long after the scheduled end of the sound before continues
// its schedule: more than a wake-up takes even on a loaded machine. Less
// than the join time below, so a stream never drains between two sounds of
// one schedule.
static const int64_t SpeakerChainSlackNs = 12 * 1000000LL;
// A sound starting this long after the end of the one before still joins
// the running stream (behind that much silence); later, the stream has
// been drained. Less than the lead, so the stream never runs dry meanwhile.
static const int64_t SpeakerStreamJoinNs = 14 * 1000000LL;
// A stream output lets go of its device after this long without sound.
static const int64_t SpeakerIdleCloseNs = 1000 * 1000000LL;
// At exit, the stream thread is waited for while it moves: it is given up
// on after this long without a step (an open, a write, a drain), and at
// the latest this long after the scheduled end of the last sound.
static const int64_t SpeakerExitStallNs = 1000 * 1000000LL;
static const int64_t SpeakerExitGraceNs = 2000 * 1000000LL;

// The process's speaker. Guarded by ToneMutex, which is held for the whole of
// a tone so that tones never overlap. It is priority-inheriting so that the
// kernel hands it to the thread that has waited longest: a thread sounding
// tone after tone cannot take it back ahead of another thread's tone.
static pthread_mutex_t ToneMutex;

// SpeakerInterrupt: CutOn makes calls return at once until SpeakerResume;
// CutCount counts the interrupts, so a wait (or the stream thread's sound)
// that saw another count than its own was cut. Waits sleep on CutWake.
static std::atomic<uint32_t> CutOn;
static std::atomic<uint64_t> CutCount;
static pthread_mutex_t CutMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t CutWake;

__attribute__((constructor)) static void InitialiseToneMutex(void)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&ToneMutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&CutWake, &clock);
    pthread_condattr_destroy(&clock);
}
static struct {
    char Spec[SpeakerSpecBytes];     // TOLV_SPEAKER as last seen ("" = unset)
    uint32_t HaveSpec;               // Spec and Kind are valid
    SpeakerKind Kind;
    uint32_t IsDefault;              // TOLV_SPEAKER unset: pulse or alsa is picked afresh per schedule
    char Argument[SpeakerSpecBytes]; // FILE, PCM or sink name ("" = the output's default)
    int LogFd;                       // log: back end, -1 = not open
    int PcspkrFd;                    // pcspkr back end, -1 = not open
    char PcspkrPath[512];            // the device PcspkrFd is open on
    int64_t ScheduleEndNs;           // scheduled end of the last sound; 0 = none
    uint64_t Sequence;               // of the last sound handed to the stream thread
} Speaker = {"", 0, SpeakerNone, 0, "", -1, -1, "", 0, 0};

// One sound for the stream thread.
struct StreamSound {
    uint64_t Sequence;
    uint64_t Cut;                    // CutCount when it was asked for
    uint32_t FrequencyHz, DurationMs;
    uint32_t OpenOnly;               // only open the output (a check)
    int64_t StartNs, EndNs;          // scheduled start and end
    uint32_t Alsa;                     // 1: the ALSA module's output, 0: the pulse module's
    uint32_t SourceGeneration;         // the SpeakerSetSource in force when it was asked for
    char Device[SpeakerSpecBytes];
};

// Whose tones follow (SpeakerSetSource), for the stream outputs.
static pthread_mutex_t SourceMutex = PTHREAD_MUTEX_INITIALIZER;
static struct {
    uint32_t Generation;   // 0: never set
    uint32_t ProcessId;
    char Application[128], Binary[128], EventId[128];
} Source;   // guarded by SourceMutex

HOST_API void SpeakerSetSource(const char *application, uint32_t processId, const char *binary, const char *eventId)
{
    pthread_mutex_lock(&SourceMutex);
    snprintf(Source.Application, sizeof Source.Application, "%s", application ? application : "");
    snprintf(Source.Binary, sizeof Source.Binary, "%s", binary ? binary : "");
    snprintf(Source.EventId, sizeof Source.EventId, "%s", eventId ? eventId : "");
    Source.ProcessId = processId;
    Source.Generation = Source.Generation + 1 ? Source.Generation + 1 : 1;
    pthread_mutex_unlock(&SourceMutex);
}

static uint32_t SourceGeneration(void)
{
    pthread_mutex_lock(&SourceMutex);
    uint32_t generation = Source.Generation;
    pthread_mutex_unlock(&SourceMutex);
    return generation;
}

// The stream thread and its hand-over. The fields up to Failed are guarded
// by StreamMutex; the thread waits on StreamWake, the caller on StreamTaken.
// The rest belongs to the thread alone.
static pthread_mutex_t StreamMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t StreamWake;
static pthread_cond_t StreamTaken;
static struct {
    uint32_t ThreadStarted;
    uint32_t Pending;                // Request waits to be taken
    StreamSound Request;
    uint64_t TakenSequence;          // the last sound the thread took
    uint64_t OpenedSequence;         // the last whose output open was tried...
    uint32_t OpenResult;             // ...and its result
    uint64_t FailedSequence;         // the last sound whose samples failed
    uint32_t Playing;                // samples of the stream may still be queued
    uint32_t Exiting;                // the process exits: drain what plays at once
    int64_t AskedEndNs;              // scheduled end of the last sound handed over

    const SpeakerStreamOutput *Output;   // open output, nullptr = none
    const SpeakerStreamOutput *Pulse;    // the pulse module's record once loaded
    const SpeakerStreamOutput *Alsa;     // the ALSA module's record once loaded
    char Device[SpeakerSpecBytes];       // what Output is open on
    uint32_t Running;                // a schedule plays on the open stream
    int64_t LastEndNs;               // scheduled end of its last sound
    uint32_t DescribedGeneration;    // the source the open stream was last told
    uint64_t LastCut;                // the Cut of the last sound on the open stream
} Stream;

static int64_t MonotonicNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static timespec TimespecOf(int64_t ns)
{
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

// When the stream thread last finished a step; read by the exit's wait.
static std::atomic<int64_t> StreamStepNs;

// Truth value: SpeakerInterrupt was called since CutCount read `cut`.
static uint32_t IsCut(uint64_t cut) { return CutCount.load() != cut; }

// Sleeps until `deadlineNs` on CLOCK_MONOTONIC, or until an interrupt after
// CutCount read `cut`; signals do not cut it short. Truth value: cut.
static uint32_t SleepUntilNs(int64_t deadlineNs, uint64_t cut)
{
    timespec ts = TimespecOf(deadlineNs);
    uint32_t wasCut = 0;
    pthread_mutex_lock(&CutMutex);
    for (;;) {
        if (IsCut(cut)) {
            wasCut = 1;
            break;
        }
        if (MonotonicNs() >= deadlineNs)
            break;
        pthread_cond_timedwait(&CutWake, &CutMutex, &ts);
    }
    pthread_mutex_unlock(&CutMutex);
    return wasCut;
}

static uint32_t IsSilence(uint32_t frequencyHz) { return frequencyHz == SpeakerSilenceHz || frequencyHz == 0; }

// ---- The stream thread ---------------------------------------------------------------

// An output module's record, loaded at its first use and kept. Stream thread.
static const SpeakerStreamOutput *LoadOutput(const char *moduleName, const char *symbol,
                                             const SpeakerStreamOutput **kept)
{
    if (*kept)
        return *kept;
    char failName[64];
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleLoad(failName, sizeof failName, moduleName, &module) != HostOk)
        return nullptr;
    if (ModuleQueryProc(module, symbol, &proc) != HostOk) {
        ModuleFree(module);
        return nullptr;
    }
    *kept = reinterpret_cast<SpeakerOutputProc>(proc)();
    return *kept;
}

static void StreamClose(void)
{
    if (Stream.Output)
        Stream.Output->Close();
    Stream.Output = nullptr;
    Stream.Running = 0;
}

// Opens the output the sound asks for, keeping one already open on it.
// HostOk or HostErrorIo. Stream thread.
static uint32_t StreamOpen(const StreamSound *sound)
{
    const SpeakerStreamOutput *wanted = sound->Alsa ? LoadOutput(SPEAKER_ALSA_MODULE, SPEAKER_ALSA_SYMBOL, &Stream.Alsa)
                                                    : LoadOutput(SPEAKER_PULSE_MODULE, SPEAKER_PULSE_SYMBOL, &Stream.Pulse);
    if (Stream.Output && Stream.Output == wanted && strcmp(Stream.Device, sound->Device) == 0)
        return HostOk;
    StreamClose();
    if (!wanted || wanted->Open(sound->Device, SpeakerRateHz, SpeakerBufferFrames, SpeakerLeadFrames) != HostOk)
        return HostErrorIo;
    Stream.Output = wanted;
    Stream.DescribedGeneration = 0;   // a new stream is told afresh
    snprintf(Stream.Device, sizeof Stream.Device, "%s", sound->Device);
    return HostOk;
}

// Writes `frames` frames of the square wave (silence for 0 or 32767 Hz),
// stopping early when sound `cut` is cut.
static uint32_t StreamRender(uint32_t frequencyHz, uint64_t frames, uint64_t cut)
{
    // Half a period in frames, in 1/65536ths, so high tones stay in tune.
    uint64_t halfPeriodQ16 = IsSilence(frequencyHz) ? 0 : (uint64_t(SpeakerRateHz) << 16) / (2 * uint64_t(frequencyHz));
    if (!IsSilence(frequencyHz) && halfPeriodQ16 == 0)
        halfPeriodQ16 = 1;
    int16_t chunk[SpeakerChunkFrames];
    for (uint64_t frame = 0; frame < frames && !IsCut(cut);) {
        uint64_t left = frames - frame;
        uint32_t count = left < uint64_t(SpeakerChunkFrames) ? uint32_t(left) : uint32_t(SpeakerChunkFrames);
        for (uint32_t i = 0; i < count; i++) {
            if (halfPeriodQ16 == 0) {
                chunk[i] = 0;
            } else {
                uint64_t half = ((frame + i) << 16) / halfPeriodQ16;
                chunk[i] = (half & 1) ? -int16_t(SpeakerAmplitude) : int16_t(SpeakerAmplitude);
            }
        }
        if (Stream.Output->Write(chunk, count) != HostOk)
            return HostErrorIo;
        StreamStepNs.store(MonotonicNs());
        frame += count;
    }
    return HostOk;
}

// Plays one sound on the open stream. On a running stream it goes as far
// after the sound before as its start lies after that one's end (nothing
// for a sound that continues a schedule); else the stream starts afresh
// behind the lead. Stream thread.
static uint32_t StreamPlay(const StreamSound *sound)
{
    uint32_t rc = HostOk;
    if (sound->SourceGeneration != Stream.DescribedGeneration && Stream.Output->Describe) {
        pthread_mutex_lock(&SourceMutex);
        char application[128], binary[128], eventId[128];
        memcpy(application, Source.Application, sizeof application);
        memcpy(binary, Source.Binary, sizeof binary);
        memcpy(eventId, Source.EventId, sizeof eventId);
        uint32_t processId = Source.ProcessId;
        pthread_mutex_unlock(&SourceMutex);
        Stream.Output->Describe(application, processId, binary, eventId);
        Stream.DescribedGeneration = sound->SourceGeneration;
    }
    int64_t afterNs = sound->StartNs - Stream.LastEndNs;
    if (Stream.Running && afterNs >= 0 && afterNs <= SpeakerStreamJoinNs) {
        rc = StreamRender(SpeakerSilenceHz, uint64_t(afterNs) * SpeakerRateHz / 1000000000, sound->Cut);
    } else {
        if (Stream.Running)
            rc = Stream.Output->Drain();
        StreamStepNs.store(MonotonicNs());
        Stream.Running = 0;
        if (rc == HostOk)
            rc = StreamRender(SpeakerSilenceHz, SpeakerLeadFrames, sound->Cut);
    }
    // Lengths in whole milliseconds are whole frames at 48 kHz, so a
    // schedule's sounds land on exact sample positions.
    if (rc == HostOk)
        rc = StreamRender(sound->FrequencyHz, uint64_t(sound->DurationMs) * SpeakerRateHz / 1000, sound->Cut);
    if (rc != HostOk)
        return rc;
    Stream.Running = 1;
    Stream.LastEndNs = sound->EndNs;
    return HostOk;
}

// Waits for the next sound, draining the stream when its schedule has
// ended and closing it when idle. Called and returns with StreamMutex held.
static void StreamWaitForSound(void)
{
    while (!Stream.Pending) {
        int64_t deadline = 0;
        if (Stream.Output)
            deadline = Stream.LastEndNs + (Stream.Running ? SpeakerStreamJoinNs : SpeakerIdleCloseNs);
        if (Stream.Output && Stream.Running && Stream.Exiting)
            deadline = MonotonicNs();
        if (Stream.Output && IsCut(Stream.LastCut)) {
            // Interrupted: what is queued is dropped, not played out.
            pthread_mutex_unlock(&StreamMutex);
            StreamClose();
            pthread_mutex_lock(&StreamMutex);
            Stream.Playing = 0;
            pthread_cond_broadcast(&StreamTaken);
            continue;
        }
        if (deadline == 0) {
            pthread_cond_wait(&StreamWake, &StreamMutex);
            continue;
        }
        timespec ts = TimespecOf(deadline);
        pthread_cond_timedwait(&StreamWake, &StreamMutex, &ts);
        if (Stream.Pending || MonotonicNs() < deadline)
            continue;
        pthread_mutex_unlock(&StreamMutex);
        if (Stream.Running) {
            Stream.Running = 0;
            if (Stream.Output->Drain() != HostOk)
                StreamClose();
        } else {
            StreamClose();
        }
        pthread_mutex_lock(&StreamMutex);
        Stream.Playing = 0;
        pthread_cond_broadcast(&StreamTaken);
    }
}

static void *StreamThread(void *)
{
    pthread_mutex_lock(&StreamMutex);
    for (;;) {
        StreamWaitForSound();
        StreamSound sound = Stream.Request;
        Stream.Pending = 0;
        // Taken before the open: a first open (a module to load, a server to
        // reach) may outlast a short tone, which then sounds that much late
        // rather than not at all.
        Stream.TakenSequence = sound.Sequence;
        // From here the exit waits for it too (bounded): a sound cut while
        // the thread renders it is dropped and its stream closed in order.
        if (!sound.OpenOnly)
            Stream.Playing = 1;
        pthread_cond_broadcast(&StreamTaken);
        pthread_mutex_unlock(&StreamMutex);

        uint32_t rc = StreamOpen(&sound);
        StreamStepNs.store(MonotonicNs());
        pthread_mutex_lock(&StreamMutex);
        Stream.OpenedSequence = sound.Sequence;
        Stream.OpenResult = rc;
        if (rc != HostOk)
            Stream.FailedSequence = sound.Sequence;
        pthread_cond_broadcast(&StreamTaken);
        pthread_mutex_unlock(&StreamMutex);

        if (rc == HostOk && !sound.OpenOnly)
            Stream.LastCut = sound.Cut;
        if (rc == HostOk && sound.OpenOnly) {
            // Counts as a sound for the idle time, so a check lets go too.
            if (!Stream.Running)
                Stream.LastEndNs = MonotonicNs();
        } else if (rc == HostOk && StreamPlay(&sound) != HostOk) {
            StreamClose();   // opened afresh next time: the device may have gone away
            rc = HostErrorIo;
        } else if (rc == HostOk && IsCut(sound.Cut)) {
            StreamClose();   // interrupted: drop what is queued
        }
        pthread_mutex_lock(&StreamMutex);
        if (rc != HostOk)
            Stream.FailedSequence = sound.Sequence;
        Stream.Playing = Stream.Running;
        pthread_cond_broadcast(&StreamTaken);
    }
    return nullptr;
}

// At exit: a call returns when its sound ends on the schedule, while the
// stream is heard a lead behind (and later still when the output was slow
// to open), so a program that sounds a tone and exits would lose its tail.
// The stream is drained first, for as long as the thread keeps moving.
static void StreamDrainAtExit(void)
{
    pthread_mutex_lock(&StreamMutex);
    Stream.Exiting = 1;
    pthread_cond_signal(&StreamWake);
    int64_t startNs = MonotonicNs();
    int64_t latestNs = (Stream.AskedEndNs > startNs ? Stream.AskedEndNs : startNs) + SpeakerExitGraceNs;
    while (Stream.Pending || Stream.Playing) {
        int64_t stepNs = StreamStepNs.load();
        int64_t untilNs = (stepNs > startNs ? stepNs : startNs) + SpeakerExitStallNs;
        if (untilNs > latestNs)
            untilNs = latestNs;
        int64_t nowNs = MonotonicNs();
        if (nowNs >= untilNs)
            break;
        // Woken by the thread when it finishes; a step only moves the bound.
        int64_t sliceNs = nowNs + 50 * 1000000LL;
        timespec until = TimespecOf(sliceNs < untilNs ? sliceNs : untilNs);
        pthread_cond_timedwait(&StreamTaken, &StreamMutex, &until);
    }
    pthread_mutex_unlock(&StreamMutex);
}

// Starts the stream thread once. Called with StreamMutex held. Truth value.
static uint32_t StreamStartThread(void)
{
    if (Stream.ThreadStarted)
        return 1;
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&StreamWake, &clock);
    pthread_cond_init(&StreamTaken, &clock);
    pthread_condattr_destroy(&clock);
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Signals go to the callers' threads, never to this helper.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int started = pthread_create(&thread, &attributes, StreamThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        pthread_cond_destroy(&StreamWake);
        pthread_cond_destroy(&StreamTaken);
        return 0;
    }
    Stream.ThreadStarted = 1;
    atexit(StreamDrainAtExit);
    return 1;
}

// Hands a sound to the stream thread and waits until it is taken, and with
// `waitForOpen` until its output open was tried, at most until `endNs`: a
// thread stuck on a device that hangs costs a call no more than its
// duration. HostOk when taken (and opened), else HostErrorIo.
static uint32_t StreamHandOver(StreamSound *sound, int64_t endNs, uint32_t waitForOpen)
{
    pthread_mutex_lock(&StreamMutex);
    if (!StreamStartThread()) {
        pthread_mutex_unlock(&StreamMutex);
        return HostErrorIo;
    }
    sound->Sequence = ++Speaker.Sequence;
    Stream.Request = *sound;
    Stream.Pending = 1;
    if (!sound->OpenOnly)
        Stream.AskedEndNs = sound->EndNs;
    pthread_cond_signal(&StreamWake);
    timespec until = TimespecOf(endNs);
    uint64_t *awaited = waitForOpen ? &Stream.OpenedSequence : &Stream.TakenSequence;
    while (*awaited < sound->Sequence && !IsCut(sound->Cut)) {
        if (pthread_cond_timedwait(&StreamTaken, &StreamMutex, &until) == ETIMEDOUT)
            break;
    }
    uint32_t rc = HostErrorIo;
    if (*awaited >= sound->Sequence)
        rc = waitForOpen ? Stream.OpenResult : HostOk;
    else if (Stream.Pending && Stream.Request.Sequence == sound->Sequence)
        Stream.Pending = 0;   // withdrawn: the thread never sees it
    pthread_mutex_unlock(&StreamMutex);
    return rc;
}

// Truth value: the samples of sound `sequence` could not be written.
static uint32_t StreamFailed(uint64_t sequence)
{
    pthread_mutex_lock(&StreamMutex);
    uint32_t failed = Stream.FailedSequence >= sequence;
    pthread_mutex_unlock(&StreamMutex);
    return failed;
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
    if (!FindPcspkrDevice(Speaker.PcspkrPath, sizeof Speaker.PcspkrPath))
        return 0;
    Speaker.PcspkrFd = SeamOpen(Speaker.PcspkrPath, O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0);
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

// With TOLV_SPEAKER unset and no PC speaker: the sound server when one
// answers, else ALSA's default PCM. Asked again at every new schedule, so a
// server that starts or stops later is followed.
static void PickDefaultStream(void)
{
    Speaker.Kind = SoundServerAnswers() ? SpeakerPulse : SpeakerAlsa;
    Speaker.Argument[0] = 0;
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
    Speaker.IsDefault = 0;
    Speaker.Argument[0] = 0;
    Speaker.ScheduleEndNs = 0;
    if (strlen(spec) >= SpeakerSpecBytes) {
        Speaker.Kind = SpeakerBad;
    } else if (spec[0] == 0) {
        // Default: the PC speaker when this process can use it.
        if (OpenPcspkr()) {
            Speaker.Kind = SpeakerPcspkr;
        } else {
            Speaker.IsDefault = 1;
            PickDefaultStream();
        }
    } else if (strcmp(spec, "pcspkr") == 0) {
        Speaker.Kind = SpeakerPcspkr;
    } else if (strcmp(spec, "pulse") == 0 || (strncmp(spec, "pulse:", 6) == 0)) {
        Speaker.Kind = SpeakerPulse;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "%s", spec[5] ? spec + 6 : "");
    } else if (strcmp(spec, "alsa") == 0 || strncmp(spec, "alsa:", 5) == 0) {
        Speaker.Kind = SpeakerAlsa;
        snprintf(Speaker.Argument, sizeof Speaker.Argument, "%s", spec[4] ? spec + 5 : "");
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

// Tones the log: back end could not write, and why the first could not
// (a host result), for the shell to say. Written under ToneMutex, read
// without it: a reader must not wait out a long tone.
static std::atomic<uint32_t> LostTones{0}, LostToneResult{0};

// Opens the log file: never through a link someone else controls
// (FileOpenForWrite). HostOk or the host result of the refusal.
static uint32_t OpenLog(void)
{
    if (Speaker.LogFd >= 0)
        return HostOk;
    int32_t fd = -1;
    uint32_t rc = FileOpenForWrite(Speaker.Argument, FileWriteShared, O_WRONLY | O_APPEND | O_CREAT, 0600, &fd,
                                   nullptr, 0);
    Speaker.LogFd = rc == HostOk ? fd : -1;
    return rc;
}

static uint32_t NoteLostTone(uint32_t result)
{
    if (LostTones.load() == 0)
        LostToneResult.store(result);
    LostTones.fetch_add(1);
    return HostErrorIo;
}

static uint32_t LogTone(uint32_t frequencyHz, uint32_t durationMs)
{
    uint32_t opened = OpenLog();
    if (opened != HostOk)
        return NoteLostTone(opened);
    char line[80];
    // The time the tone really began, so the log shows any lateness.
    int n = snprintf(line, sizeof line, "%lld %u %u\n", (long long)MonotonicNs(), frequencyHz, durationMs);
    // One write per line, so lines from several processes never interleave.
    ssize_t written = SeamWrite(Speaker.LogFd, line, size_t(n));
    if (written == n)
        return HostOk;
    return NoteLostTone(written < 0 && (errno == ENOSPC || errno == EDQUOT) ? HostErrorDiskFull : HostErrorIo);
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

static uint32_t PcspkrTone(uint32_t frequencyHz, uint32_t durationMs, int64_t endNs, uint64_t cut)
{
    if (!OpenPcspkr())
        return HostErrorIo;
    if (IsSilence(frequencyHz) || durationMs == 0)
        return HostOk;
    uint32_t rc = PcspkrWrite(frequencyHz);
    // Cut or not, the tone is switched off here: the kernel would hold it.
    SleepUntilNs(endNs, cut);
    if (PcspkrWrite(0) != HostOk)
        rc = HostErrorIo;
    return rc;
}

// Fills in the stream sound for the chosen stream back end.
static void DescribeStreamSound(StreamSound *sound, uint64_t cut)
{
    memset(sound, 0, sizeof *sound);
    sound->Cut = cut;
    sound->Alsa = Speaker.Kind == SpeakerAlsa;
    sound->SourceGeneration = SourceGeneration();
    snprintf(sound->Device, sizeof sound->Device, "%s", Speaker.Argument);
}

static uint32_t StreamTone(uint32_t frequencyHz, uint32_t durationMs, int64_t startNs, int64_t endNs, uint64_t cut)
{
    StreamSound sound;
    DescribeStreamSound(&sound, cut);
    sound.FrequencyHz = frequencyHz;
    sound.DurationMs = durationMs;
    sound.StartNs = startNs;
    sound.EndNs = endNs;
    uint32_t rc = StreamHandOver(&sound, endNs, 0);
    SleepUntilNs(endNs, cut);
    if (rc == HostOk && StreamFailed(sound.Sequence))
        rc = HostErrorIo;
    return rc;
}

HOST_API uint32_t SpeakerBeep(uint32_t frequencyHz, uint32_t durationMs)
{
    pthread_mutex_lock(&ToneMutex);
    // Read before CutOn, which SpeakerInterrupt sets first: an interrupt
    // after this point ends the waits below at once.
    uint64_t cut = CutCount.load();
    if (CutOn.load()) {
        Speaker.ScheduleEndNs = 0;
        pthread_mutex_unlock(&ToneMutex);
        return HostOk;
    }
    ChooseBackEnd();
    int64_t now = MonotonicNs();
    uint32_t continues = Speaker.ScheduleEndNs != 0 && now - Speaker.ScheduleEndNs <= SpeakerChainSlackNs;
    if (!continues && Speaker.IsDefault)
        PickDefaultStream();
    int64_t startNs = continues ? Speaker.ScheduleEndNs : now;
    int64_t endNs = startNs + int64_t(durationMs) * 1000000;
    Speaker.ScheduleEndNs = endNs;
    uint32_t rc = HostOk;
    switch (Speaker.Kind) {
    case SpeakerLog:
        rc = LogTone(frequencyHz, durationMs);
        break;
    case SpeakerNull:
        break;
    case SpeakerPcspkr:
        rc = PcspkrTone(frequencyHz, durationMs, endNs, cut);
        break;
    case SpeakerAlsa:
    case SpeakerPulse:
        rc = durationMs > 0 ? StreamTone(frequencyHz, durationMs, startNs, endNs, cut) : HostOk;
        break;
    default:
        rc = HostErrorIo;
        break;
    }
    if (SleepUntilNs(endNs, cut)) {
        // A later call starts a schedule of its own.
        Speaker.ScheduleEndNs = 0;
        if (Speaker.Kind == SpeakerLog && Speaker.LogFd >= 0) {
            char line[48];
            int n = snprintf(line, sizeof line, "%lld cut\n", (long long)MonotonicNs());
            SeamWrite(Speaker.LogFd, line, size_t(n));
        }
    }
    pthread_mutex_unlock(&ToneMutex);
    return rc;
}

HOST_API void SpeakerInterrupt(void)
{
    CutOn.store(1);
    pthread_mutex_lock(&CutMutex);
    CutCount.fetch_add(1);
    pthread_cond_broadcast(&CutWake);
    pthread_mutex_unlock(&CutMutex);
    // The stream thread drops what it queued; a caller waiting for it to
    // take a sound gives up.
    pthread_mutex_lock(&StreamMutex);
    if (Stream.ThreadStarted) {
        pthread_cond_signal(&StreamWake);
        pthread_cond_broadcast(&StreamTaken);
    }
    pthread_mutex_unlock(&StreamMutex);
}

HOST_API void SpeakerResume(void) { CutOn.store(0); }

HOST_API uint32_t SpeakerLostTones(uint32_t *firstResult)
{
    uint32_t lost = LostTones.load();
    if (firstResult)
        *firstResult = LostToneResult.load();
    return lost;
}

HOST_API uint32_t SpeakerSettingIsValid(const char *value)
{
    if (value == nullptr || value[0] == 0)
        return 1;
    if (strlen(value) >= SpeakerSpecBytes)
        return 0;
    return strcmp(value, "pcspkr") == 0 || strcmp(value, "null") == 0 || strcmp(value, "pulse") == 0 ||
           strcmp(value, "alsa") == 0 || strncmp(value, "pulse:", 6) == 0 ||
           strncmp(value, "alsa:", 5) == 0 || (strncmp(value, "log:", 4) == 0 && value[4]);
}

HOST_API uint32_t SpeakerCheck(char *name, uint32_t nameSizeBytes)
{
    pthread_mutex_lock(&ToneMutex);
    ChooseBackEnd();
    if (Speaker.IsDefault && Speaker.ScheduleEndNs == 0)
        PickDefaultStream();
    const char *kind = "?";
    const char *argument = Speaker.Argument;
    uint32_t rc = HostOk;
    switch (Speaker.Kind) {
    case SpeakerPcspkr:
        kind = "pcspkr";
        rc = OpenPcspkr() ? HostOk : HostErrorIo;
        argument = Speaker.PcspkrFd >= 0 ? Speaker.PcspkrPath : "";
        break;
    case SpeakerLog:
        kind = "log";
        rc = OpenLog();
        break;
    case SpeakerNull:
        kind = "null";
        break;
    case SpeakerAlsa:
    case SpeakerPulse: {
        kind = Speaker.Kind == SpeakerAlsa ? "alsa" : "pulse";
        StreamSound sound;
        DescribeStreamSound(&sound, CutCount.load());
        sound.OpenOnly = 1;
        // Opening may connect to a server: allow it the time the contract gives.
        rc = StreamHandOver(&sound, MonotonicNs() + 3000 * 1000000LL, 1);
        break;
    }
    default:
        kind = Speaker.Spec;
        argument = "";
        rc = HostErrorIo;
        break;
    }
    if (name && nameSizeBytes > 0)
        snprintf(name, nameSizeBytes, "%s%s%s", kind, argument[0] ? ":" : "", argument);
    pthread_mutex_unlock(&ToneMutex);
    return rc;
}
