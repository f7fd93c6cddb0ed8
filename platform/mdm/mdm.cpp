// libMDM.so: the waveform audio device behind mciSendCommand. A process opens
// devices (ids from a small table of its own); each plays a file-I/O element
// read through libMMIO's element entries, scaled by its volume, in 10 ms
// periods on a thread of the library's own (ordinary stack), to the output
// that TOLV_AUDIO names at the open:
//   alsa[:PCM]  ALSA playback on PCM ("default" when none is given)
//   wav:FILE    appended to FILE at real-time pace. A missing or empty FILE is
//               created as 16-bit PCM WAV at the element's rate and channels;
//               an existing WAV keeps its own rate, channels and encoding, and
//               frames are converted to them (channels by averaging, rate by
//               linear interpolation; equal formats are copied exactly).
//   null        real-time pace, frames discarded
// The device is one per session: the session's audio device record names its
// current user (process slot and generation, device id). An open by another
// user takes it; the previous user's callback window then gets the passing
// notice and its play ends within a period. A dead user's claim counts for
// nothing. Commands may come from several threads at once: stop and close end
// a play that another thread waits in.
#include "platform/mdm/mdm.h"
#include "platform/kernel.h"
#include "platform/mmio/mmio.h"
#include "platform/module.h"
#include "platform/session.h"
#include "platform/window.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum : uint32_t {
    MdmDeviceCount = 16,            // devices open at once in one process
    MdmMaxChannels = 8,
    MdmMinRateHz = 1000,
    MdmMaxRateHz = 384000,
    MdmPeriodMs = 10,
    MdmPeriodFramesMax = MdmMaxRateHz / 100 + 4,
    MdmAlsaLeadMs = 20,             // how far ALSA is kept ahead of the clock
    MdmAlsaLatencyUs = 60000,
    MdmOutputNameBytes = 256,
    MdmWorkStackBytes = 2u << 20,
    MdmOutputWaitMs = 2000,         // for a busy PCM or a WAV file locked by another player
    AudioRecordMagic = 0x4F49444D,  // "MDIO"
    AudioRecordLayout = 1,
};

enum : uint32_t { OutputNull = 0, OutputAlsa, OutputWav };

// ---- The session's audio device record ------------------------------------------------------
// Magic and Layout never change after creation. LockOwner is the record's
// lock: 0 or the holder's (generation << 32 | slot + 1); a dead holder's lock
// is taken over. User, UserCallback and UserExclusive change only under it;
// User is also read without it by playing devices, each period.

struct AudioDeviceRecord {
    uint32_t Magic;
    uint32_t Layout;
    std::atomic<uint64_t> LockOwner;
    std::atomic<uint64_t> User;            // generation << 32 | slot << 16 | device id; 0 = free
    std::atomic<uint32_t> UserCallback;    // the user's callback window
    std::atomic<uint32_t> UserExclusive;   // 1 when opened without the shareable flag
    std::atomic<uint32_t> Takeovers;       // passing notices sent, for diagnosis
    uint32_t Reserved;
};
struct AudioDeviceImage {
    uint32_t Magic, Layout;
    uint64_t LockOwner, User;
    uint32_t UserCallback, UserExclusive, Takeovers, Reserved;
};
static_assert(sizeof(AudioDeviceRecord) == 40 && sizeof(AudioDeviceImage) == 40, "audio device record layout");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared words must be lock-free");
static const AudioDeviceImage AudioDeviceInitialImage = {AudioRecordMagic, AudioRecordLayout, 0, 0, 0, 0, 0, 0};

// The record of the session this process last opened a device in. Tests move
// a process between sessions; a record left behind stays mapped (let go, not
// unmapped) for devices still open on it.
static std::mutex SessionLock;   // guards the three below and serialises this process's record locking
static AudioDeviceRecord *SessionRecord;
static uint32_t SessionSegment;
static char SessionPath[4096];

// ---- File-I/O entries -----------------------------------------------------------------------

struct MmioEntries {
    uint32_t (*Format)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
    uint32_t (*Rewind)(uint32_t);
    uint32_t (*Read)(uint32_t, int16_t *, uint32_t);
};
static std::mutex MmioLock;   // guards the resolution; the entries never change once set
static std::atomic<uint32_t> MmioResolved;
static MmioEntries Mmio;

// ---- Devices of this process ------------------------------------------------------------
// TableLock guards every field of every device. A device slot is free while
// Id is 0. A play's thread owns the output and the element's read position;
// the slot cannot be freed while PlayActive is 1 (close waits for Idle).

struct MdmDevice {
    uint16_t Id;
    uint32_t Callback;
    uint32_t Exclusive;
    uint32_t Element;                      // 0 = none loaded
    uint32_t RateHz, Channels;
    uint64_t Frames;
    uint32_t Levels[MdmMaxChannels];       // percent, per element channel
    AudioDeviceRecord *Record;
    uint64_t UserWord;                     // what Record->User holds while this device is the user
    uint32_t Output;
    char OutputName[MdmOutputNameBytes];
    uint32_t PlayActive;
    uint32_t StopRequested;
    std::condition_variable Wake;          // the play thread sleeps between periods on it
    std::condition_variable Idle;          // waiters for a play's end
};
static std::mutex TableLock;
// Never destroyed: a play thread may still wait on a device's condition
// variables when the process exits, and destroying one under a waiter is
// undefined (glibc blocks the exit until the play ends).
static MdmDevice *const Devices = new MdmDevice[MdmDeviceCount];
static uint16_t NextDeviceId = 1;

struct PlayJob {
    uint32_t Index;
    uint64_t StartFrame;
    uint32_t Waited;      // 1: the caller waits and owns the job; 0: the thread frees it
    uint32_t Done;
    uint32_t Result;
};

// ---- Small helpers ------------------------------------------------------------------------

// Copies a caller's block without trusting its address: 1 when it was readable.
static uint32_t ReadBlock(void *local, const void *block, size_t sizeBytes)
{
    if (block == nullptr)
        return 0;
    iovec to = {local, sizeBytes}, from = {const_cast<void *>(block), sizeBytes};
    ssize_t n = process_vm_readv(getpid(), &to, 1, &from, 1, 0);
    if (n == ssize_t(sizeBytes))
        return 1;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        memcpy(local, block, sizeBytes);   // no such check here: trust a non-null address
        return 1;
    }
    return 0;
}

static uint32_t WriteBlock(void *block, const void *local, size_t sizeBytes)
{
    if (block == nullptr)
        return 0;
    iovec from = {const_cast<void *>(local), sizeBytes}, to = {block, sizeBytes};
    ssize_t n = process_vm_writev(getpid(), &from, 1, &to, 1, 0);
    if (n == ssize_t(sizeBytes))
        return 1;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        memcpy(block, local, sizeBytes);
        return 1;
    }
    return 0;
}

static int64_t MonotonicNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static void SleepMs(uint32_t ms)
{
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Starts `proc` on a thread with an ordinary stack and signals blocked, so
// that ALSA, libsndfile and the loader never run on a caller's small stack.
// `detached` 0 waits for its end. 0, or MdmErrorResources.
static uint32_t StartWorker(void *(*proc)(void *), void *arg, uint32_t detached)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return MdmErrorResources;
    pthread_attr_setstacksize(&attributes, MdmWorkStackBytes);
    if (detached)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, proc, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return MdmErrorResources;
    if (!detached)
        pthread_join(thread, nullptr);
    return MdmOk;
}

// ---- File-I/O resolution ----------------------------------------------------------------

static void *ResolveMmioRun(void *)
{
    char failName[260] = "";
    uint32_t module = 0;
    if (ModuleLoad(failName, sizeof failName, "MMIO", &module) != HostOk)
        return nullptr;
    MmioEntries e = {};
    if (ModuleQueryProc(module, "MmioElementFormat", reinterpret_cast<void **>(&e.Format)) == HostOk &&
        ModuleQueryProc(module, "MmioElementRewind", reinterpret_cast<void **>(&e.Rewind)) == HostOk &&
        ModuleQueryProc(module, "MmioElementRead", reinterpret_cast<void **>(&e.Read)) == HostOk) {
        Mmio = e;
        MmioResolved.store(1);
        return nullptr;   // the module stays loaded for the life of the process
    }
    ModuleFree(module);
    return nullptr;
}

// 1 when the element entries are resolved (resolving them at the first need).
static uint32_t HaveMmio(void)
{
    if (MmioResolved.load())
        return 1;
    std::lock_guard<std::mutex> guard(MmioLock);
    if (!MmioResolved.load())
        StartWorker(ResolveMmioRun, nullptr, 0);
    return MmioResolved.load();
}

// Reads the element's format: 0, MdmErrorInvalidElement (also for formats no
// device plays) or MdmErrorNoFileIo.
static uint32_t ElementFormat(uint32_t element, uint32_t *rateHz, uint32_t *channels, uint64_t *frames)
{
    if (!HaveMmio())
        return MdmErrorNoFileIo;
    if (element == 0 || Mmio.Format(element, rateHz, channels, frames) != 0)
        return MdmErrorInvalidElement;
    if (*channels == 0 || *channels > MdmMaxChannels || *rateHz < MdmMinRateHz || *rateHz > MdmMaxRateHz)
        return MdmErrorInvalidElement;
    return MdmOk;
}

// ---- The session record ------------------------------------------------------------------

static uint64_t ProcessWord(uint32_t slot, uint32_t generation) { return uint64_t(generation) << 32 | (slot + 1); }

// Maps the current session's record (again when the session changed). With
// SessionLock held. 0 or MdmErrorSession.
static uint32_t AttachSessionRecord(AudioDeviceRecord **record)
{
    char path[4096];
    if (SessionRuntimeDir(path, sizeof path) != HostOk)
        return MdmErrorSession;
    if (SessionRecord && strcmp(path, SessionPath) == 0) {
        *record = SessionRecord;
        return MdmOk;
    }
    void *address = nullptr;
    uint32_t segment = 0, fresh = 0;
    if (SegmentMap("audio-device", sizeof(AudioDeviceRecord), &AudioDeviceInitialImage, &address, &segment,
                   &fresh) != HostOk)
        return MdmErrorSession;
    AudioDeviceRecord *mapped = static_cast<AudioDeviceRecord *>(address);
    if (mapped->Magic != AudioRecordMagic || mapped->Layout != AudioRecordLayout) {
        SegmentUnmap(segment);
        return MdmErrorSession;
    }
    if (SessionSegment)
        SegmentLetGo(SessionSegment);
    SessionRecord = mapped;
    SessionSegment = segment;
    snprintf(SessionPath, sizeof SessionPath, "%s", path);
    *record = mapped;
    return MdmOk;
}

// Takes the record's lock for this process. With SessionLock held, so that
// threads of one process, which share one owner word, never meet here.
static void LockRecord(AudioDeviceRecord *record, uint64_t me)
{
    for (uint32_t spin = 0;; spin++) {
        uint64_t expected = 0;
        if (record->LockOwner.compare_exchange_strong(expected, me))
            return;
        if (spin % 64 == 63) {
            uint32_t slot = uint32_t(expected & 0xFFFFFFFF) - 1, generation = uint32_t(expected >> 32);
            if (!SessionProcessAlive(slot, generation) && record->LockOwner.compare_exchange_strong(expected, me))
                return;   // its holder died inside; the few words it guards are always consistent
        }
        timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
}

static void UnlockRecord(AudioDeviceRecord *record) { record->LockOwner.store(0); }

// Makes `user` the device's user. An earlier live user of another process or
// device id gets the passing notice; a dead one is simply replaced.
// 0, MdmErrorDeviceBusy or MdmErrorSession.
static uint32_t ClaimDevice(AudioDeviceRecord *record, uint16_t deviceId, uint32_t callback, uint32_t exclusive,
                            uint64_t *userWord)
{
    uint32_t slot = 0, generation = 0;
    if (SessionProcessSlot(&slot, &generation) != HostOk)
        return MdmErrorSession;
    uint64_t me = ProcessWord(slot, generation);
    uint64_t user = uint64_t(generation) << 32 | uint64_t(slot) << 16 | deviceId;
    uint32_t notify = 0, notifyDevice = 0, rc = MdmOk;
    LockRecord(record, me);
    uint64_t previous = record->User.load();
    if (previous != 0 && previous != user) {
        uint32_t previousSlot = uint32_t(previous >> 16) & 0xFFFF, previousGeneration = uint32_t(previous >> 32);
        if (SessionProcessAlive(previousSlot, previousGeneration)) {
            if (record->UserExclusive.load())
                rc = MdmErrorDeviceBusy;
            else {
                notify = record->UserCallback.load();
                notifyDevice = uint32_t(previous & 0xFFFF);
            }
        }
    }
    if (rc == MdmOk) {
        record->UserCallback.store(callback);
        record->UserExclusive.store(exclusive);
        record->User.store(user);
        if (notify != 0)
            record->Takeovers.fetch_add(1);
    }
    UnlockRecord(record);
    // Posted after the lock: the window system takes locks of its own.
    if (notify != 0)
        WindowPostMessage(notify, MciNotifyPassing, notifyDevice, MciLosingUse);
    *userWord = user;
    return rc;
}

// Gives the device up if `userWord` is still its user.
static void ReleaseDevice(AudioDeviceRecord *record, uint64_t userWord)
{
    uint32_t slot = 0, generation = 0;
    if (record == nullptr || SessionProcessSlot(&slot, &generation) != HostOk)
        return;
    LockRecord(record, ProcessWord(slot, generation));
    if (record->User.load() == userWord) {
        record->User.store(0);
        record->UserCallback.store(0);
        record->UserExclusive.store(0);
    }
    UnlockRecord(record);
}

static uint32_t IsDeviceLost(const MdmDevice *device) { return device->Record->User.load() != device->UserWord; }

// ---- Output selection ----------------------------------------------------------------------

// Reads TOLV_AUDIO: 0 or MdmErrorOutputSetting.
static uint32_t ReadOutputSetting(uint32_t *output, char *name)
{
    const char *value = nullptr;
    if (EnvironmentLookup("TOLV_AUDIO", &value) != HostOk || value == nullptr || value[0] == '\0')
        value = "alsa";
    const char *rest = nullptr;
    if (strcmp(value, "null") == 0) {
        *output = OutputNull;
        name[0] = '\0';
        return MdmOk;
    }
    if (strcmp(value, "alsa") == 0 || strcmp(value, "alsa:") == 0) {
        *output = OutputAlsa;
        snprintf(name, MdmOutputNameBytes, "default");
        return MdmOk;
    }
    if (strncmp(value, "alsa:", 5) == 0) {
        *output = OutputAlsa;
        rest = value + 5;
    } else if (strncmp(value, "wav:", 4) == 0) {
        *output = OutputWav;
        rest = value + 4;
    } else
        return MdmErrorOutputSetting;
    if (rest[0] == '\0' || strlen(rest) >= MdmOutputNameBytes)
        return MdmErrorOutputSetting;
    snprintf(name, MdmOutputNameBytes, "%s", rest);
    return MdmOk;
}

// ---- Outputs (play thread only) ---------------------------------------------------------------

struct Resampler {
    uint32_t InRateHz, OutRateHz;
    uint32_t Primed;
    uint64_t NextNum;              // next output's place after Prev, in 1/OutRateHz frames
    int16_t Prev[MdmMaxChannels];
};

struct PlayOutput {
    uint32_t Kind;
    uint32_t RateHz, Channels;     // what the output takes
    snd_pcm_t *Pcm;
    int Fd;
    SNDFILE *File;
    Resampler Rate;
};

static void AlsaQuiet(const char *, int, const char *, int, const char *, ...) {}

// Waits a little for the next try at a busy output: 0 when the play should end instead.
typedef uint32_t (*KeepTryingProc)(uint32_t index);

static uint32_t OpenAlsa(PlayOutput *out, const char *name, uint32_t index, KeepTryingProc keepTrying)
{
    snd_lib_error_set_handler(AlsaQuiet);
    int64_t endNs = MonotonicNs() + int64_t(MdmOutputWaitMs) * 1000000;
    for (;;) {
        int rc = snd_pcm_open(&out->Pcm, name, SND_PCM_STREAM_PLAYBACK, 0);
        if (rc == 0)
            break;
        out->Pcm = nullptr;
        // A previous user may still be letting go of a device that takes one player.
        if ((rc != -EBUSY && rc != -EAGAIN) || MonotonicNs() > endNs || !keepTrying(index))
            return MdmErrorOutput;
        SleepMs(5);
    }
    if (snd_pcm_set_params(out->Pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, out->Channels, out->RateHz,
                           1, MdmAlsaLatencyUs) < 0) {
        snd_pcm_close(out->Pcm);
        out->Pcm = nullptr;
        return MdmErrorOutput;
    }
    return MdmOk;
}

static uint32_t IsWaveMajor(int format)
{
    int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

static uint32_t OpenWav(PlayOutput *out, const char *path, uint32_t index, KeepTryingProc keepTrying)
{
    out->Fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (out->Fd < 0)
        return MdmErrorOutput;
    struct stat st;
    if (fstat(out->Fd, &st) != 0 || !S_ISREG(st.st_mode))
        goto fail;
    // One player appends at a time; another process's play may be ending.
    {
        int64_t endNs = MonotonicNs() + int64_t(MdmOutputWaitMs) * 1000000;
        while (flock(out->Fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || MonotonicNs() > endNs || !keepTrying(index))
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

static void CloseOutput(PlayOutput *out, uint32_t stopped)
{
    if (out->Pcm) {
        if (stopped)
            snd_pcm_drop(out->Pcm);
        else
            snd_pcm_drain(out->Pcm);
        snd_pcm_close(out->Pcm);
        out->Pcm = nullptr;
    }
    if (out->File) {
        sf_close(out->File);   // writes the final chunk sizes
        out->File = nullptr;
    }
    if (out->Fd >= 0) {
        close(out->Fd);
        out->Fd = -1;
    }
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

static uint32_t WriteAlsa(PlayOutput *out, const int16_t *samples, uint32_t frames)
{
    uint32_t done = 0;
    while (done < frames) {
        snd_pcm_sframes_t n = snd_pcm_writei(out->Pcm, samples + size_t(done) * out->Channels, frames - done);
        if (n < 0)
            n = snd_pcm_recover(out->Pcm, int(n), 1);
        if (n < 0)
            return MdmErrorOutput;
        done += uint32_t(n);
    }
    return MdmOk;
}

// Writes one period of element frames (already scaled) at the element's format.
static uint32_t WriteOutput(PlayOutput *out, const int16_t *samples, uint32_t frames, uint32_t channels,
                            int16_t *mapped, int16_t *converted, uint32_t convertedCapacity)
{
    if (out->Kind == OutputNull)
        return MdmOk;
    if (out->Kind == OutputAlsa)
        return WriteAlsa(out, samples, frames);
    const int16_t *data = samples;
    if (channels != out->Channels) {
        MapChannels(samples, frames, channels, mapped, out->Channels);
        data = mapped;
    }
    if (out->Rate.InRateHz != out->Rate.OutRateHz) {
        frames = Resample(&out->Rate, data, frames, out->Channels, converted, convertedCapacity);
        data = converted;
    }
    if (frames > 0 && sf_writef_short(out->File, data, sf_count_t(frames)) != sf_count_t(frames))
        return MdmErrorOutput;
    return MdmOk;
}

// ---- The play thread -------------------------------------------------------------------------

static uint32_t KeepTrying(uint32_t index)
{
    std::lock_guard<std::mutex> guard(TableLock);
    MdmDevice *d = &Devices[index];
    return !d->StopRequested && !IsDeviceLost(d);
}

// Sleeps until `deadlineNs` or a stop: 1 when the play should go on.
static uint32_t WaitForPeriod(MdmDevice *d, int64_t deadlineNs, uint32_t *lost)
{
    std::unique_lock<std::mutex> guard(TableLock);
    for (;;) {
        if (d->StopRequested)
            return 0;
        if (IsDeviceLost(d)) {
            *lost = 1;
            return 0;
        }
        int64_t leftNs = deadlineNs - MonotonicNs();
        if (leftNs <= 0)
            return 1;
        // Another process's open does not wake us: look at the record each period.
        if (leftNs > int64_t(MdmPeriodMs) * 1000000)
            leftNs = int64_t(MdmPeriodMs) * 1000000;
        d->Wake.wait_for(guard, std::chrono::nanoseconds(leftNs));
    }
}

struct PlayBuffers {
    int16_t Element[MdmPeriodFramesMax * MdmMaxChannels];
    int16_t Mapped[MdmPeriodFramesMax * MdmMaxChannels];
    int16_t Converted[MdmPeriodFramesMax * MdmMaxChannels];
};

static uint32_t PlayElement(PlayJob *job, PlayBuffers *b)
{
    MdmDevice *d = &Devices[job->Index];
    PlayOutput out = {};
    out.Fd = -1;
    uint32_t element, channels, rateHz;
    char name[MdmOutputNameBytes];
    {
        std::lock_guard<std::mutex> guard(TableLock);
        element = d->Element;
        channels = d->Channels;
        rateHz = d->RateHz;
        out.Kind = d->Output;
        memcpy(name, d->OutputName, sizeof name);
    }
    out.RateHz = rateHz;
    out.Channels = channels;
    if (Mmio.Rewind(element) != 0)
        return MdmErrorElementRead;
    uint32_t rc = MdmOk;
    if (out.Kind == OutputAlsa)
        rc = OpenAlsa(&out, name, job->Index, KeepTrying);
    else if (out.Kind == OutputWav)
        rc = OpenWav(&out, name, job->Index, KeepTrying);
    if (rc != MdmOk) {
        std::lock_guard<std::mutex> guard(TableLock);
        return IsDeviceLost(d) ? MdmErrorDeviceLost : d->StopRequested ? MdmOk : rc;
    }

    // Skip to the start: the element entries offer no seek.
    uint64_t skip = job->StartFrame;
    while (skip > 0) {
        uint32_t want = skip < MdmPeriodFramesMax ? uint32_t(skip) : MdmPeriodFramesMax;
        uint32_t got = Mmio.Read(element, b->Element, want);
        if (got == 0)
            break;
        skip -= got;
    }

    uint32_t periodFrames = rateHz / (1000 / MdmPeriodMs);
    uint32_t convertedCapacity =
        uint32_t(uint64_t(periodFrames) * out.Rate.OutRateHz / (out.Rate.InRateHz ? out.Rate.InRateHz : 1)) + 2;
    if (convertedCapacity > MdmPeriodFramesMax)
        convertedCapacity = MdmPeriodFramesMax;
    int64_t leadNs = out.Kind == OutputAlsa ? int64_t(MdmAlsaLeadMs) * 1000000 : 0;
    int64_t startNs = MonotonicNs();
    uint64_t playedFrames = 0;
    uint32_t lost = 0, goOn = 1;
    while (goOn) {
        uint32_t levels[MdmMaxChannels];
        {
            std::lock_guard<std::mutex> guard(TableLock);
            memcpy(levels, d->Levels, sizeof levels);
        }
        uint32_t got = Mmio.Read(element, b->Element, periodFrames);
        if (got == 0)
            break;
        for (uint32_t f = 0; f < got; f++)
            for (uint32_t c = 0; c < channels; c++) {
                int16_t *s = &b->Element[size_t(f) * channels + c];
                *s = int16_t(int32_t(*s) * int32_t(levels[c]) / 100);
            }
        rc = WriteOutput(&out, b->Element, got, channels, b->Mapped, b->Converted, convertedCapacity);
        if (rc != MdmOk)
            break;
        playedFrames += got;
        goOn = WaitForPeriod(d, startNs + int64_t(playedFrames * 1000000000 / rateHz) - leadNs, &lost);
    }
    // The element's frames are out; the play lasts until they have sounded.
    if (goOn && rc == MdmOk) {
        if (out.Kind == OutputWav && out.Rate.InRateHz != out.Rate.OutRateHz &&
            ResampleFlush(&out.Rate, out.Channels, b->Converted))
            sf_writef_short(out.File, b->Converted, 1);
        goOn = WaitForPeriod(d, startNs + int64_t(playedFrames * 1000000000 / rateHz), &lost);
    }
    CloseOutput(&out, !goOn);
    if (lost)
        return MdmErrorDeviceLost;
    return rc;
}

static void *PlayRun(void *arg)
{
    PlayJob *job = static_cast<PlayJob *>(arg);
    PlayBuffers *buffers = new PlayBuffers;
    uint32_t result = PlayElement(job, buffers);
    delete buffers;
    std::lock_guard<std::mutex> guard(TableLock);
    MdmDevice *d = &Devices[job->Index];
    d->PlayActive = 0;
    d->Idle.notify_all();
    if (job->Waited) {
        job->Result = result;
        job->Done = 1;   // the caller may free the job once it sees this, after we unlock
    } else
        delete job;
    return nullptr;
}

// ---- Commands --------------------------------------------------------------------------------

// The device with `id`, with TableLock held: its index, or MdmDeviceCount.
static uint32_t FindDevice(uint16_t id)
{
    if (id == 0)
        return MdmDeviceCount;
    for (uint32_t i = 0; i < MdmDeviceCount; i++)
        if (Devices[i].Id == id)
            return i;
    return MdmDeviceCount;
}

// Asks the device's play to end and waits until it has. TableLock held.
static void StopPlay(std::unique_lock<std::mutex> &guard, MdmDevice *d)
{
    if (!d->PlayActive)
        return;
    d->StopRequested = 1;
    d->Wake.notify_all();
    d->Idle.wait(guard, [d] { return d->PlayActive == 0; });
}

static uint16_t TakeDeviceId(void)
{
    for (;;) {
        uint16_t id = NextDeviceId++;
        if (NextDeviceId == 0)
            NextDeviceId = 1;
        if (id != 0 && FindDevice(id) == MdmDeviceCount)
            return id;
    }
}

static uint32_t CommandOpen(uint32_t flags, void *params)
{
    const uint32_t allowed = MciWait | MciOpenTypeId | MciOpenShareable | MciOpenMmioHandle | MciReadOnly;
    if ((flags & ~allowed) != 0 || (flags & MciOpenTypeId) == 0)
        return MdmErrorBadFlags;
    MciOpenBlock block;
    if (!ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    if (block.DeviceType != MciDeviceTypeWaveAudio)
        return MdmErrorDeviceType;
    uint32_t rateHz = 0, channels = 0;
    uint64_t frames = 0;
    uint32_t element = 0;
    if (flags & MciOpenMmioHandle) {
        uint32_t rc = ElementFormat(block.Element, &rateHz, &channels, &frames);
        if (rc != MdmOk)
            return rc;
        element = block.Element;
    }
    uint32_t output = 0;
    char outputName[MdmOutputNameBytes];
    uint32_t rc = ReadOutputSetting(&output, outputName);
    if (rc != MdmOk)
        return rc;
    // The id is written back before the device exists, so that a block that
    // cannot take it fails the open with nothing to undo.
    uint16_t id;
    uint32_t index = MdmDeviceCount;
    {
        std::lock_guard<std::mutex> guard(TableLock);
        for (uint32_t i = 0; i < MdmDeviceCount && index == MdmDeviceCount; i++)
            if (Devices[i].Id == 0)
                index = i;
        if (index == MdmDeviceCount)
            return MdmErrorTooManyDevices;
        id = TakeDeviceId();
        Devices[index].Id = id;   // reserved: no command finds it before its record is set
        Devices[index].Record = nullptr;
        Devices[index].Element = 0;
    }
    MciOpenBlock answer = block;
    answer.DeviceId = id;
    AudioDeviceRecord *record = nullptr;
    uint64_t userWord = 0;
    if (!WriteBlock(params, &answer, sizeof answer))
        rc = MdmErrorInvalidBlock;
    if (rc == MdmOk) {
        std::lock_guard<std::mutex> guard(SessionLock);
        rc = AttachSessionRecord(&record);
        if (rc == MdmOk)
            rc = ClaimDevice(record, id, block.Callback, (flags & MciOpenShareable) == 0, &userWord);
    }
    std::lock_guard<std::mutex> guard(TableLock);
    MdmDevice *d = &Devices[index];
    if (rc != MdmOk) {
        d->Id = 0;
        answer.DeviceId = 0;   // no device came of it
        WriteBlock(params, &answer, sizeof answer);
        return rc;
    }
    d->Callback = block.Callback;
    d->Exclusive = (flags & MciOpenShareable) == 0;
    d->Element = element;
    d->RateHz = rateHz;
    d->Channels = channels;
    d->Frames = frames;
    for (uint32_t c = 0; c < MdmMaxChannels; c++)
        d->Levels[c] = 100;
    d->Record = record;
    d->UserWord = userWord;
    d->Output = output;
    memcpy(d->OutputName, outputName, sizeof d->OutputName);
    d->PlayActive = 0;
    d->StopRequested = 0;
    // A play of this process that just lost the device need not wait for its period.
    for (uint32_t i = 0; i < MdmDeviceCount; i++)
        if (i != index && Devices[i].Record == record && Devices[i].PlayActive)
            Devices[i].Wake.notify_all();
    return MdmOk;
}

// A device reserved by an open still in progress has no record yet.
static uint32_t FindOpenDevice(uint16_t id)
{
    uint32_t index = FindDevice(id);
    if (index != MdmDeviceCount && Devices[index].Record == nullptr)
        return MdmDeviceCount;
    return index;
}

static uint32_t CommandClose(uint16_t id, uint32_t flags, void *params)
{
    if ((flags & ~uint32_t(MciWait)) != 0)
        return MdmErrorBadFlags;
    MciGenericBlock block;
    if (params != nullptr && !ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    AudioDeviceRecord *record;
    uint64_t userWord;
    {
        std::unique_lock<std::mutex> guard(TableLock);
        uint32_t index = FindOpenDevice(id);
        if (index == MdmDeviceCount)
            return MdmErrorInvalidDeviceId;
        MdmDevice *d = &Devices[index];
        StopPlay(guard, d);
        // A concurrent close may have freed it while we waited.
        if (d->Id != id)
            return MdmErrorInvalidDeviceId;
        record = d->Record;
        userWord = d->UserWord;
        d->Id = 0;
        d->Record = nullptr;
        d->Element = 0;
    }
    std::lock_guard<std::mutex> guard(SessionLock);
    ReleaseDevice(record, userWord);
    return MdmOk;
}

static uint32_t CommandStop(uint16_t id, uint32_t flags, void *params)
{
    if ((flags & ~uint32_t(MciWait)) != 0)
        return MdmErrorBadFlags;
    MciGenericBlock block;
    if (params != nullptr && !ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    std::unique_lock<std::mutex> guard(TableLock);
    uint32_t index = FindOpenDevice(id);
    if (index == MdmDeviceCount)
        return MdmErrorInvalidDeviceId;
    MdmDevice *d = &Devices[index];
    if (flags & MciWait)
        StopPlay(guard, d);
    else if (d->PlayActive) {
        d->StopRequested = 1;
        d->Wake.notify_all();
    }
    return MdmOk;
}

static uint32_t CommandSet(uint16_t id, uint32_t flags, void *params)
{
    const uint32_t allowed = MciWait | MciSetAudio | MciSetVolume;
    if ((flags & ~allowed) != 0 || (flags & (MciSetAudio | MciSetVolume)) != (MciSetAudio | MciSetVolume))
        return MdmErrorBadFlags;
    MciSetBlock block;
    if (!ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    if (block.AudioChannel > MdmMaxChannels)
        return MdmErrorOutOfRange;
    // Volumes above full scale play at full scale: the profile allows any number.
    uint32_t level = block.Level > 100 ? 100 : block.Level;
    std::lock_guard<std::mutex> guard(TableLock);
    uint32_t index = FindOpenDevice(id);
    if (index == MdmDeviceCount)
        return MdmErrorInvalidDeviceId;
    MdmDevice *d = &Devices[index];
    for (uint32_t c = 0; c < MdmMaxChannels; c++)
        if (block.AudioChannel == 0 || block.AudioChannel == c + 1)
            d->Levels[c] = level;
    return MdmOk;
}

static uint32_t CommandLoad(uint16_t id, uint32_t flags, void *params)
{
    const uint32_t allowed = MciWait | MciLoadMmioHandle | MciReadOnly;
    if ((flags & ~allowed) != 0 || (flags & MciLoadMmioHandle) == 0)
        return MdmErrorBadFlags;
    MciLoadBlock block;
    if (!ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    {
        std::lock_guard<std::mutex> guard(TableLock);
        if (FindOpenDevice(id) == MdmDeviceCount)
            return MdmErrorInvalidDeviceId;
    }
    uint32_t rateHz = 0, channels = 0;
    uint64_t frames = 0;
    uint32_t rc = ElementFormat(block.Element, &rateHz, &channels, &frames);
    if (rc != MdmOk)
        return rc;
    std::unique_lock<std::mutex> guard(TableLock);
    uint32_t index = FindOpenDevice(id);
    if (index == MdmDeviceCount)
        return MdmErrorInvalidDeviceId;
    MdmDevice *d = &Devices[index];
    StopPlay(guard, d);
    if (d->Id != id)
        return MdmErrorInvalidDeviceId;
    d->Element = block.Element;
    d->RateHz = rateHz;
    d->Channels = channels;
    d->Frames = frames;
    return MdmOk;
}

static uint32_t CommandPlay(uint16_t id, uint32_t flags, void *params)
{
    const uint32_t allowed = MciWait | MciFrom;
    if ((flags & ~allowed) != 0)
        return MdmErrorBadFlags;
    MciPlayBlock block = {0, 0};
    if ((params != nullptr || (flags & MciFrom)) && !ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    if (!HaveMmio())
        return MdmErrorNoFileIo;
    PlayJob local = {};
    PlayJob *job = (flags & MciWait) ? &local : new PlayJob();
    std::unique_lock<std::mutex> guard(TableLock);
    uint32_t index = FindOpenDevice(id);
    uint32_t rc = MdmOk;
    MdmDevice *d = index == MdmDeviceCount ? nullptr : &Devices[index];
    if (d == nullptr)
        rc = MdmErrorInvalidDeviceId;
    else if (d->Element == 0)
        rc = MdmErrorNoElement;
    if (rc == MdmOk) {
        // From is in milliseconds; a play without it starts at the element's start too.
        uint64_t start = (flags & MciFrom) ? uint64_t(block.From) * d->RateHz / 1000 : 0;
        if (start > d->Frames)
            rc = MdmErrorOutOfRange;
        else if (IsDeviceLost(d))
            rc = MdmErrorDeviceLost;
        job->StartFrame = start;
    }
    if (rc == MdmOk) {
        StopPlay(guard, d);
        if (d->Id != id)
            rc = MdmErrorInvalidDeviceId;
    }
    if (rc != MdmOk) {
        if (job != &local)
            delete job;
        return rc;
    }
    job->Index = index;
    job->Waited = (flags & MciWait) ? 1 : 0;
    d->PlayActive = 1;
    d->StopRequested = 0;
    if (StartWorker(PlayRun, job, 1) != MdmOk) {
        d->PlayActive = 0;
        d->Idle.notify_all();
        if (job != &local)
            delete job;
        return MdmErrorResources;
    }
    if (!(flags & MciWait))
        return MdmOk;
    d->Idle.wait(guard, [job] { return job->Done != 0; });
    return job->Result;
}

MDM_API uint32_t mciSendCommand(uint16_t deviceId, uint16_t command, uint32_t flags, void *params, uint16_t)
{
    if (command == MciOpen)
        return deviceId == 0 ? CommandOpen(flags, params) : MdmErrorInvalidDeviceId;
    switch (command) {
    case MciClose:
        return CommandClose(deviceId, flags, params);
    case MciPlay:
        return CommandPlay(deviceId, flags, params);
    case MciStop:
        return CommandStop(deviceId, flags, params);
    case MciSet:
        return CommandSet(deviceId, flags, params);
    case MciLoad:
        return CommandLoad(deviceId, flags, params);
    default:
        return MdmErrorUnknownCommand;
    }
}

MDM_API const char *MdmErrorText(uint32_t result)
{
    switch (result) {
    case MdmOk: return "success";
    case MdmErrorInvalidDeviceId: return "no open device has this id";
    case MdmErrorUnknownCommand: return "the device does not take this command";
    case MdmErrorBadFlags: return "flags not valid for this command";
    case MdmErrorInvalidBlock: return "parameter block missing or not accessible";
    case MdmErrorDeviceType: return "device type not supported";
    case MdmErrorInvalidElement: return "element is not an open audio element";
    case MdmErrorNoElement: return "no element loaded";
    case MdmErrorOutOfRange: return "position or audio channel out of range";
    case MdmErrorTooManyDevices: return "too many devices open";
    case MdmErrorDeviceBusy: return "device held unshared by another user";
    case MdmErrorDeviceLost: return "device taken by another user";
    case MdmErrorOutput: return "audio output could not be opened or written";
    case MdmErrorOutputSetting: return "TOLV_AUDIO names no known output";
    case MdmErrorNoFileIo: return "file-I/O library not available";
    case MdmErrorSession: return "session audio device record not available";
    case MdmErrorResources: return "no thread for the play";
    case MdmErrorElementRead: return "element could not be rewound";
    default: return "unknown error";
    }
}
