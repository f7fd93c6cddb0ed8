// SPDX-License-Identifier: MIT
// The outputs TOLV_AUDIO picks from, and streams kept between plays.
//
// A stream that played to its end is kept ready after its device closed,
// as long as its output allows (KeepMs: a second for an ALSA device, longer
// for a corked server stream): the next open of the same output and format
// takes it and pays for no device open and set-up.
// One stream is kept at a time, and it is let go early when another process
// becomes the device's user, so a device that takes one player is never held
// from a program that wants it. A keeper thread of its own closes it.
#include "platform/mdm/internal.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"
#include "platform/desktop/soundserver.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

static const struct {
    const char *Kind;
    const OutputOps *Ops;
    uint32_t Target;   // 0 none allowed, 1 optional, 2 required
} Outputs[] = {
    {"alsa", &AlsaOutput, 1},
    {"pulse", &PulseOutput, 1},
    {"wav", &WavOutput, 2},
    {"null", &NullOutput, 0},
};

uint32_t ReadOutputSetting(const OutputOps **output, char *target)
{
    const char *value = nullptr;
    // Unset: the desktop's sound server when one answers, else ALSA.
    if (EnvironmentLookup("TOLV_AUDIO", &value) != HostOk || value == nullptr || value[0] == '\0')
        value = SoundServerAnswers() ? "pulse" : "alsa";
    for (const auto &o : Outputs) {
        size_t n = strlen(o.Kind);
        if (strncmp(value, o.Kind, n) != 0 || (value[n] != '\0' && value[n] != ':'))
            continue;
        const char *rest = value[n] == ':' ? value + n + 1 : "";
        if (strlen(rest) >= OutputTargetBytes || (rest[0] == '\0' && o.Target == 2) ||
            (value[n] == ':' && o.Target == 0))
            return MdmErrorOutputSetting;
        *output = o.Ops;
        snprintf(target, OutputTargetBytes, "%s", rest);
        return MdmOk;
    }
    return MdmErrorOutputSetting;
}

static std::atomic<uint32_t> LostOutputWrites{0};

void NoteLostOutputWrite(void) { LostOutputWrites.fetch_add(1); }

MDM_API uint32_t MdmLostOutputWrites(void) { return LostOutputWrites.load(); }

MDM_API uint32_t MdmCheckOutputSetting(char *problem, uint32_t problemSizeBytes)
{
    char scratch[8];
    if (problem == nullptr || problemSizeBytes == 0) {
        problem = scratch;
        problemSizeBytes = sizeof scratch;
    }
    problem[0] = 0;
    const OutputOps *output = nullptr;
    char target[OutputTargetBytes];
    if (ReadOutputSetting(&output, target) != MdmOk) {
        snprintf(problem, problemSizeBytes,
                 "TOLV_AUDIO is not an audio output; accepted: pulse, pulse:SINK, alsa, alsa:PCM, wav:FILE, null");
        return MdmErrorOutputSetting;
    }
    if (output != &WavOutput)
        return MdmOk;
    int32_t fd = -1;
    char refused[512] = "";
    uint32_t rc = FileOpenForWrite(target, FileWriteShared, O_RDWR | O_CREAT | O_NONBLOCK, 0600, &fd, refused,
                                   sizeof refused);
    if (rc == HostOk) {
        struct stat info;
        int regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        close(fd);
        if (regular)
            return MdmOk;
        snprintf(problem, problemSizeBytes, "TOLV_AUDIO=wav:%s is not a regular file", target);
        return MdmErrorOutput;
    }
    snprintf(problem, problemSizeBytes, "TOLV_AUDIO=wav:%s cannot be opened for writing: %s%s%s", target,
             HostResultText(rc), refused[0] ? ": " : "", refused);
    return MdmErrorOutput;
}

void ForgetKeptSound(uint32_t key)
{
    for (const auto &o : Outputs)
        if (o.Ops->Forget)
            o.Ops->Forget(key);
}

// ---- Streams kept between plays ---------------------------------------------------------------

struct StreamKeeper {
    std::mutex Lock;                 // guards the fields below
    std::condition_variable Wake;
    OutputStream *Kept;
    int64_t KeptUntilNs;
    AudioDeviceRecord *Record;       // of the session the stream was played in
    uint32_t Running;                // the keeper thread runs
};
// Never destroyed: the keeper thread may wait on it at exit.
static StreamKeeper &Keeper = *new StreamKeeper();

struct StreamWork {
    const OutputOps *Ops;
    const OutputRequest *Request;
    OutputStream *Stream;
    uint32_t Result;
};

static void *OpenRun(void *arg)
{
    StreamWork *w = static_cast<StreamWork *>(arg);
    w->Result = w->Ops->Open(w->Request, &w->Stream);
    return nullptr;
}

static void *CloseRun(void *arg)
{
    OutputStream *stream = static_cast<OutputStream *>(arg);
    stream->Ops->Close(stream);
    return nullptr;
}

static void CloseNow(OutputStream *stream)
{
    if (stream != nullptr && StartWorker(CloseRun, stream, 0) != MdmOk)
        CloseRun(stream);   // no thread to be had: this one must do
}

static uint32_t IsSameRequest(const OutputRequest *a, const OutputRequest *b)
{
    return strcmp(a->Target, b->Target) == 0 && a->RateHz == b->RateHz && a->Channels == b->Channels &&
           a->LatencyUs == b->LatencyUs;
}

// 1 when someone outside this process uses the device now.
static uint32_t IsUsedElsewhere(AudioDeviceRecord *record)
{
    uint64_t user = record ? record->User.load() : 0;
    uint32_t slot = 0, generation = 0;
    if (user == 0 || SessionProcessSlot(&slot, &generation) != HostOk)
        return 0;
    return ((user >> 16) & 0xFFFF) != slot || uint32_t(user >> 32) != generation;
}

static void *KeeperRun(void *)
{
    std::unique_lock<std::mutex> guard(Keeper.Lock);
    while (Keeper.Kept != nullptr) {
        if (MonotonicNs() >= Keeper.KeptUntilNs || IsUsedElsewhere(Keeper.Record)) {
            OutputStream *stream = Keeper.Kept;
            Keeper.Kept = nullptr;
            guard.unlock();
            stream->Ops->Close(stream);
            guard.lock();
            continue;
        }
        // Another process's open does not wake us: look at the record every 10 ms.
        Keeper.Wake.wait_for(guard, std::chrono::milliseconds(10));
    }
    Keeper.Running = 0;
    Keeper.Wake.notify_all();
    return nullptr;
}

uint32_t OpenStream(const OutputOps *output, const OutputRequest *request, OutputStream **stream)
{
    OutputStream *stale = nullptr;
    {
        std::lock_guard<std::mutex> guard(Keeper.Lock);
        OutputStream *kept = Keeper.Kept;
        int64_t waitNs = 0;
        if (kept != nullptr && kept->Ops == output && IsSameRequest(&kept->Request, request) &&
            output->WaitForRoom(kept, 0, &waitNs) == MdmOk) {
            Keeper.Kept = nullptr;
            if (output->Rename)
                output->Rename(kept, request);
            kept->Request = *request;   // the new user's KeepTrying
            *stream = kept;
            return MdmOk;
        }
        // The same device in another format, or a stream whose output went
        // away: let it go before the open, a device may take one player only.
        if (kept != nullptr && kept->Ops == output && strcmp(kept->Request.Target, request->Target) == 0) {
            stale = kept;
            Keeper.Kept = nullptr;
        }
    }
    CloseNow(stale);
    StreamWork work = {output, request, nullptr, MdmErrorResources};
    if (StartWorker(OpenRun, &work, 0) != MdmOk)
        return MdmErrorResources;
    *stream = work.Stream;
    return work.Result;
}

void LetGoOfStream(OutputStream *stream, AudioDeviceRecord *record, uint32_t reusable)
{
    if (stream == nullptr)
        return;
    if (!reusable || stream->Ops->KeepMs == 0) {
        CloseNow(stream);
        return;
    }
    OutputStream *previous = nullptr, *unkept = nullptr;
    {
        std::lock_guard<std::mutex> guard(Keeper.Lock);
        previous = Keeper.Kept;
        Keeper.Kept = stream;
        Keeper.KeptUntilNs = MonotonicNs() + int64_t(stream->Ops->KeepMs) * 1000000;
        Keeper.Record = record;
        if (!Keeper.Running) {
            Keeper.Running = 1;   // before the start: the thread first waits for our lock
            if (StartWorker(KeeperRun, nullptr, 1) != MdmOk) {
                Keeper.Running = 0;
                Keeper.Kept = nullptr;
                unkept = stream;
            }
        }
    }
    CloseNow(previous);
    CloseNow(unkept);
}
