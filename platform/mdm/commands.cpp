// SPDX-License-Identifier: MIT
// mciSendCommand: the commands of the waveform audio device, their flags
// and parameter blocks, over the process's device table. A process opens
// devices (ids from a small table of its own); each plays a file-I/O element
// on a thread of the library's own, to the output that TOLV_AUDIO names at
// the open (outputs.cpp). The output is opened with the element's format at
// the open, or at a load that brings an element of another format, so that an
// output that cannot be opened fails the command that asked for it.
// Commands may come from several threads at once: stop and close end a play
// that another thread waits in.
#include "platform/mdm/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

// Allocated once and never destroyed: a thread may still wait on it at exit.
MdmDeviceTable &Table = *new MdmDeviceTable{{}, {}, 1};

// ---- Blocks and elements ---------------------------------------------------------------

// 1 when the whole block lies in this thread's stack between the caller's
// frame and the stack's top: memory that is mapped, readable and writable
// for as long as the caller's frame lives, so it needs no checked copy. A
// checked copy costs a page walk of the process, up to 16 us on a cold CPU,
// and a block on the caller's stack is what every command of the service
// passes.
static uint32_t OnCallersStack(const void *block, size_t sizeBytes)
{
    thread_local uintptr_t low, high;   // high 1: this thread's stack is unknown
    if (high == 0) {
        pthread_attr_t attributes;
        void *base = nullptr;
        size_t size = 0;
        high = 1;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            if (pthread_attr_getstack(&attributes, &base, &size) == 0 && base != nullptr && size != 0) {
                low = reinterpret_cast<uintptr_t>(base);
                high = low + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t start = reinterpret_cast<uintptr_t>(block), end = start + sizeBytes;
    return here >= low && here < high && start >= here && end >= start && end <= high;
}

// Copies a caller's block without trusting its address: 1 when it was readable.
static uint32_t ReadBlock(void *local, const void *block, size_t sizeBytes)
{
    if (block == nullptr)
        return 0;
    if (OnCallersStack(block, sizeBytes)) {
        memcpy(local, block, sizeBytes);
        return 1;
    }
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
    if (OnCallersStack(block, sizeBytes)) {
        memcpy(block, local, sizeBytes);
        return 1;
    }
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

uint32_t IsDeviceLost(const MdmDevice *device) { return device->Record->User.load() != device->UserWord; }

// ---- Commands --------------------------------------------------------------------------------

// The device with `id`, with Table.Lock held: its index, or MdmDeviceCount.
static uint32_t FindDevice(uint16_t id)
{
    if (id == 0)
        return MdmDeviceCount;
    for (uint32_t i = 0; i < MdmDeviceCount; i++)
        if (Table.Devices[i].Id == id)
            return i;
    return MdmDeviceCount;
}

// Asks the device's play to end and waits until it has. Table.Lock held.
static void StopPlay(std::unique_lock<std::mutex> &guard, MdmDevice *d)
{
    if (!d->Busy)
        return;
    d->StopRequested = 1;
    d->Wake.notify_all();
    d->Idle.wait(guard, [d] { return d->Busy == 0; });
}

static uint16_t TakeDeviceId(void)
{
    for (;;) {
        uint16_t id = Table.NextDeviceId++;
        if (Table.NextDeviceId == 0)
            Table.NextDeviceId = 1;
        if (id != 0 && FindDevice(id) == MdmDeviceCount)
            return id;
    }
}

// What an open asks of the output while it tries a busy device: the device is
// claimed at the first busy try, so that a user of another process that holds
// the output lets go of it (it sees the claim within a period).
struct OpenClaim {
    AudioDeviceRecord *Record;
    uint16_t Id;
    uint32_t Callback, Exclusive;
    uint32_t Claimed;
    uint32_t Result;
    uint64_t UserWord;
};

static uint32_t Claim(OpenClaim *c)
{
    if (!c->Claimed) {
        c->Claimed = 1;
        c->Result = ClaimDevice(c->Record, c->Id, c->Callback, c->Exclusive, &c->UserWord);
    }
    return c->Result;
}

static uint32_t KeepTryingOpen(void *context) { return Claim(static_cast<OpenClaim *>(context)) == MdmOk; }

// What MdmSetEventProperties gave this thread for its next open or load.
static thread_local char NextEventId[OutputTextBytes], NextDescription[OutputTextBytes];

MDM_API void MdmSetEventProperties(const char *eventId, const char *description)
{
    snprintf(NextEventId, sizeof NextEventId, "%s", eventId ? eventId : "");
    snprintf(NextDescription, sizeof NextDescription, "%s", description ? description : "");
}

static thread_local char NextApplication[OutputTextBytes], NextBinary[OutputTextBytes];
static thread_local uint32_t NextProcessId;

MDM_API void MdmSetEventSource(const char *applicationName, uint32_t processId, const char *binary)
{
    snprintf(NextApplication, sizeof NextApplication, "%s", applicationName ? applicationName : "");
    snprintf(NextBinary, sizeof NextBinary, "%s", binary ? binary : "");
    NextProcessId = processId;
}

// A request for the output, with this thread's event properties, which
// are forgotten then: every open and load takes them, whatever its result.
static void TakeRequest(OutputRequest *request, const char *target, uint32_t rateHz, uint32_t channels)
{
    memset(request, 0, sizeof *request);
    snprintf(request->Target, sizeof request->Target, "%s", target);
    request->RateHz = rateHz;
    request->Channels = channels;
    request->LatencyUs = MdmLatencyUs;
    memcpy(request->EventId, NextEventId, sizeof request->EventId);
    memcpy(request->Description, NextDescription, sizeof request->Description);
    memcpy(request->ApplicationName, NextApplication, sizeof request->ApplicationName);
    memcpy(request->ProcessBinary, NextBinary, sizeof request->ProcessBinary);
    request->ProcessId = NextProcessId;
    NextEventId[0] = NextDescription[0] = NextApplication[0] = NextBinary[0] = '\0';
    NextProcessId = 0;
}

static uint32_t CommandOpen(uint32_t flags, void *params)
{
    OutputRequest request;
    TakeRequest(&request, "", 0, 0);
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
    const OutputOps *output = nullptr;
    char target[OutputTargetBytes];
    uint32_t rc = ReadOutputSetting(&output, target);
    if (rc != MdmOk)
        return rc;
    // The id is written back before the device exists, so that a block that
    // cannot take it fails the open with nothing to undo.
    uint16_t id;
    uint32_t index = MdmDeviceCount;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        for (uint32_t i = 0; i < MdmDeviceCount && index == MdmDeviceCount; i++)
            if (Table.Devices[i].Id == 0)
                index = i;
        if (index == MdmDeviceCount)
            return MdmErrorTooManyDevices;
        id = TakeDeviceId();
        Table.Devices[index].Id = id;   // reserved: no command finds it before its record is set
        Table.Devices[index].Record = nullptr;
        Table.Devices[index].Element = 0;
        Table.Devices[index].Stream = nullptr;
    }
    MciOpenBlock answer = block;
    answer.DeviceId = id;
    OpenClaim claim = {nullptr, id, block.Callback, (flags & MciOpenShareable) == 0, 0, MdmOk, 0};
    OutputStream *stream = nullptr;
    if (!WriteBlock(params, &answer, sizeof answer))
        rc = MdmErrorInvalidBlock;
    if (rc == MdmOk)
        rc = AttachSessionRecord(&claim.Record);
    // The output first: an output that cannot be opened takes the device from nobody.
    snprintf(request.Target, sizeof request.Target, "%s", target);
    request.RateHz = rateHz;
    request.Channels = channels;
    // An element the output keeps plays from its store: no stream at all.
    uint32_t kept = element != 0 && output->IsKept != nullptr && output->IsKept(element);
    if (rc == MdmOk && element != 0 && !kept) {
        request.KeepTrying = KeepTryingOpen;
        request.KeepTryingContext = &claim;
        rc = OpenStream(output, &request, &stream);
        if (rc != MdmOk && claim.Claimed && claim.Result != MdmOk)
            rc = claim.Result;   // busy because an unshared user holds it
    }
    request.KeepTrying = nullptr;
    request.KeepTryingContext = nullptr;
    if (rc == MdmOk)
        rc = Claim(&claim);
    if (rc != MdmOk && claim.Claimed && claim.Result == MdmOk)
        ReleaseDevice(claim.Record, claim.UserWord);
    if (rc != MdmOk && stream != nullptr) {
        LetGoOfStream(stream, claim.Record, 1);
        stream = nullptr;
    }
    std::lock_guard<std::mutex> guard(Table.Lock);
    MdmDevice *d = &Table.Devices[index];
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
    d->Record = claim.Record;
    d->UserWord = claim.UserWord;
    d->Output = output;
    memcpy(d->Target, target, sizeof d->Target);
    d->Stream = stream;
    d->Kept = kept;
    d->Request = request;
    d->Busy = 0;
    d->StopRequested = 0;
    d->OutputLost = 0;
    // A play of this process that just lost the device need not wait for its period.
    for (uint32_t i = 0; i < MdmDeviceCount; i++)
        if (i != index && Table.Devices[i].Record == claim.Record && Table.Devices[i].Busy)
            Table.Devices[i].Wake.notify_all();
    return MdmOk;
}

// A device reserved by an open still in progress has no record yet.
// With the table locked: the open device with this id, or null.
static MdmDevice *FindOpenDevice(uint16_t id)
{
    uint32_t index = FindDevice(id);
    if (index == MdmDeviceCount || Table.Devices[index].Record == nullptr)
        return nullptr;
    return &Table.Devices[index];
}

// With the table locked: the open device with this id once its play has
// stopped, or null, also when a concurrent close freed it while we waited.
static MdmDevice *FindStoppedDevice(std::unique_lock<std::mutex> &guard, uint16_t id)
{
    MdmDevice *d = FindOpenDevice(id);
    if (d == nullptr)
        return nullptr;
    StopPlay(guard, d);
    return d->Id == id ? d : nullptr;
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
    OutputStream *stream;
    uint32_t reusable;
    {
        std::unique_lock<std::mutex> guard(Table.Lock);
        MdmDevice *d = FindStoppedDevice(guard, id);
        if (d == nullptr)
            return MdmErrorInvalidDeviceId;
        record = d->Record;
        userWord = d->UserWord;
        stream = d->Stream;
        reusable = !d->OutputLost && !IsDeviceLost(d);
        d->Id = 0;
        d->Record = nullptr;
        d->Element = 0;
        d->Stream = nullptr;
        d->Kept = 0;
    }
    ReleaseDevice(record, userWord);
    LetGoOfStream(stream, record, reusable);
    return MdmOk;
}

static uint32_t CommandStop(uint16_t id, uint32_t flags, void *params)
{
    if ((flags & ~uint32_t(MciWait)) != 0)
        return MdmErrorBadFlags;
    MciGenericBlock block;
    if (params != nullptr && !ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    std::unique_lock<std::mutex> guard(Table.Lock);
    MdmDevice *d = FindOpenDevice(id);
    if (d == nullptr)
        return MdmErrorInvalidDeviceId;
    if (flags & MciWait)
        StopPlay(guard, d);
    else if (d->Busy) {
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
    std::lock_guard<std::mutex> guard(Table.Lock);
    MdmDevice *d = FindOpenDevice(id);
    if (d == nullptr)
        return MdmErrorInvalidDeviceId;
    for (uint32_t c = 0; c < MdmMaxChannels; c++)
        if (block.AudioChannel == 0 || block.AudioChannel == c + 1)
            d->Levels[c] = level;
    return MdmOk;
}

static uint32_t KeepTryingLoad(void *) { return 1; }

// A load of an element in another format opens the output afresh for it;
// one in the same format keeps the stream (renamed for a sound server).
static uint32_t CommandLoad(uint16_t id, uint32_t flags, void *params)
{
    OutputRequest request;
    TakeRequest(&request, "", 0, 0);
    const uint32_t allowed = MciWait | MciLoadMmioHandle | MciReadOnly;
    if ((flags & ~allowed) != 0 || (flags & MciLoadMmioHandle) == 0)
        return MdmErrorBadFlags;
    MciLoadBlock block;
    if (!ReadBlock(&block, params, sizeof block))
        return MdmErrorInvalidBlock;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        if (FindOpenDevice(id) == nullptr)
            return MdmErrorInvalidDeviceId;
    }
    uint32_t rateHz = 0, channels = 0;
    uint64_t frames = 0;
    uint32_t rc = ElementFormat(block.Element, &rateHz, &channels, &frames);
    if (rc != MdmOk)
        return rc;
    std::unique_lock<std::mutex> guard(Table.Lock);
    MdmDevice *d = FindStoppedDevice(guard, id);
    if (d == nullptr)
        return MdmErrorInvalidDeviceId;
    OutputStream *old = d->Stream;
    snprintf(request.Target, sizeof request.Target, "%s", d->Target);
    request.RateHz = rateHz;
    request.Channels = channels;
    request.KeepTrying = KeepTryingLoad;
    if (d->Output->IsKept != nullptr && d->Output->IsKept(block.Element)) {
        // Kept by the output: the stream of the element before is let go of.
        d->Busy = 1;
        d->Stream = nullptr;
        uint32_t reusable = !d->OutputLost && !IsDeviceLost(d);
        AudioDeviceRecord *record = d->Record;
        guard.unlock();
        LetGoOfStream(old, record, reusable);
        guard.lock();
        d->Busy = 0;
        d->Idle.notify_all();
        request.KeepTrying = nullptr;
        d->Kept = 1;
        d->Request = request;
        d->OutputLost = 0;
        d->Element = block.Element;
        d->RateHz = rateHz;
        d->Channels = channels;
        d->Frames = frames;
        return MdmOk;
    }
    if (old != nullptr && !d->OutputLost && old->Request.RateHz == rateHz && old->Request.Channels == channels) {
        if (old->Ops->Rename)
            old->Ops->Rename(old, &request);
        request.KeepTrying = nullptr;
        d->Request = request;
        d->Element = block.Element;
        d->RateHz = rateHz;
        d->Channels = channels;
        d->Frames = frames;
        return MdmOk;
    }
    // The device is busy while its stream changes: plays and closes wait.
    d->Busy = 1;
    d->Stream = nullptr;
    d->Kept = 0;
    d->Element = 0;
    uint32_t reusable = !d->OutputLost && !IsDeviceLost(d);
    AudioDeviceRecord *record = d->Record;
    const OutputOps *output = d->Output;
    guard.unlock();
    LetGoOfStream(old, record, reusable);
    OutputStream *stream = nullptr;
    rc = OpenStream(output, &request, &stream);
    guard.lock();
    d->Busy = 0;
    d->Idle.notify_all();
    if (rc == MdmOk) {
        request.KeepTrying = nullptr;
        d->Request = request;
        d->Stream = stream;
        d->OutputLost = 0;
        d->Element = block.Element;
        d->RateHz = rateHz;
        d->Channels = channels;
        d->Frames = frames;
    }
    return rc;
}

// With the table locked, for a device whose element its output keeps: 1 when
// the play can come from the store (from the start, every channel at one
// level, the sound there now).
static uint32_t CanPlayKept(MdmDevice *d, uint64_t startFrame)
{
    if (!d->Kept || startFrame != 0 || !d->Output->IsKept(d->Element))
        return 0;
    for (uint32_t c = 1; c < d->Channels; c++)
        if (d->Levels[c] != d->Levels[0])
            return 0;
    return 1;
}

// With the table locked: gives a device whose element cannot play from its
// output's store now (a restarted server has not got it back yet) a stream,
// as an open would have. 0 or the output's error.
static uint32_t GiveStream(std::unique_lock<std::mutex> &guard, MdmDevice *d)
{
    uint16_t id = d->Id;
    OutputRequest request = d->Request;
    request.KeepTrying = KeepTryingLoad;
    d->Busy = 1;
    guard.unlock();
    OutputStream *stream = nullptr;
    uint32_t rc = OpenStream(d->Output, &request, &stream);
    guard.lock();
    d->Busy = 0;
    d->Idle.notify_all();
    if (rc == MdmOk && d->Id == id && d->Kept && d->Stream == nullptr) {
        d->Stream = stream;
        d->Kept = 0;
        d->OutputLost = 0;
    } else if (stream != nullptr)
        LetGoOfStream(stream, d->Record, 1);
    return rc;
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
    std::unique_lock<std::mutex> guard(Table.Lock);
    uint32_t rc = MdmOk;
    MdmDevice *d = FindOpenDevice(id);
    if (d == nullptr)
        rc = MdmErrorInvalidDeviceId;
    else if (d->Element == 0 || (d->Stream == nullptr && !d->Kept))
        rc = MdmErrorNoElement;
    else if (d->OutputLost)
        rc = MdmErrorOutputLost;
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
        else if (d->Element == 0 || (d->Stream == nullptr && !d->Kept))
            rc = MdmErrorNoElement;   // a load in the meantime could not open its output
    }
    if (rc == MdmOk && d->Kept && !CanPlayKept(d, job->StartFrame)) {
        rc = GiveStream(guard, d);
        if (rc == MdmOk && (d->Id != id || d->Stream == nullptr))
            rc = MdmErrorNoElement;
    }
    if (rc != MdmOk) {
        if (job != &local)
            delete job;
        return rc;
    }
    uint32_t index = uint32_t(d - Table.Devices);
    job->Index = index;
    job->Waited = (flags & MciWait) ? 1 : 0;
    d->Busy = 1;
    d->StopRequested = 0;
    if (d->Kept && (flags & MciWait)) {
        // One request to the server: made from here, with no thread between.
        guard.unlock();
        uint32_t result = PlayKeptSound(index);
        guard.lock();
        d->Busy = 0;
        d->Idle.notify_all();
        return result;
    }
    if (StartPlay(index, job) != MdmOk) {
        d->Busy = 0;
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

// ---- Preloading ------------------------------------------------------------------------------

struct KeptRead {
    uint32_t Element;
    uint32_t Channels;
    uint64_t Frames;
    int16_t *Samples;
    uint32_t Result;
};

// On a worker: every frame of the element, from its start.
static void *ReadKeptRun(void *arg)
{
    KeptRead *r = static_cast<KeptRead *>(arg);
    r->Result = MdmErrorElementRead;
    if (Mmio.Rewind(r->Element) != 0)
        return nullptr;
    uint64_t got = 0;
    while (got < r->Frames) {
        uint64_t want = r->Frames - got;
        if (want > MdmPeriodFramesMax)
            want = MdmPeriodFramesMax;
        uint32_t n = Mmio.Read(r->Element, r->Samples + got * r->Channels, uint32_t(want));
        if (n == 0)
            break;
        got += n;
    }
    r->Frames = got;
    r->Result = got > 0 ? MdmOk : MdmErrorElementRead;
    // The next play starts from the start in any case: it rewinds.
    return nullptr;
}

// A name no other session on the same server uses: a hash of the session's
// runtime directory, and the event id.
static void KeptName(const char *session, const char *eventId, char *name)
{
    uint32_t hash = 2166136261u;
    for (const char *p = session; *p; p++)
        hash = (hash ^ uint8_t(*p)) * 16777619u;
    snprintf(name, OutputTextBytes, "tolv-%08x-%.100s", hash, eventId);
}

MDM_API uint32_t MdmPreloadElement(uint32_t element, const char *eventId, const char *description)
{
    const OutputOps *output = nullptr;
    char target[OutputTargetBytes];
    uint32_t rc = ReadOutputSetting(&output, target);
    if (rc != MdmOk)
        return rc;
    if (output->Keep == nullptr)
        return MdmErrorNotKept;
    uint32_t rateHz = 0, channels = 0;
    uint64_t frames = 0;
    rc = ElementFormat(element, &rateHz, &channels, &frames);
    if (rc != MdmOk)
        return rc;
    if (frames == 0 || frames * channels * sizeof(int16_t) > MdmKeptMaxBytes)
        return MdmErrorOutOfRange;
    {
        // Its read position is a playing device's.
        std::lock_guard<std::mutex> guard(Table.Lock);
        for (const MdmDevice &d : Table.Devices)
            if (d.Id != 0 && d.Element == element && d.Busy)
                return MdmErrorDeviceBusy;
    }
    OutputKept kept;
    memset(&kept, 0, sizeof kept);
    KeptRead read = {element, channels, frames, nullptr, MdmErrorResources};
    read.Samples = static_cast<int16_t *>(malloc(size_t(frames * channels * sizeof(int16_t))));
    if (read.Samples == nullptr)
        return MdmErrorResources;
    if (StartWorker(ReadKeptRun, &read, 0) != MdmOk || read.Result != MdmOk) {
        free(read.Samples);
        return read.Result == MdmOk ? MdmErrorResources : read.Result;
    }
    kept.Key = element;
    if (SessionRuntimeDir(kept.Session, sizeof kept.Session) != HostOk)
        kept.Session[0] = '\0';
    KeptName(kept.Session, eventId ? eventId : "", kept.Name);
    snprintf(kept.Request.Target, sizeof kept.Request.Target, "%s", target);
    kept.Request.RateHz = rateHz;
    kept.Request.Channels = channels;
    kept.Request.LatencyUs = MdmLatencyUs;
    snprintf(kept.Request.EventId, sizeof kept.Request.EventId, "%s", eventId ? eventId : "");
    snprintf(kept.Request.Description, sizeof kept.Request.Description, "%s", description ? description : "");
    kept.Frames = read.Samples;
    kept.FrameCount = read.Frames;
    return output->Keep(&kept);
}

MDM_API void MdmForgetElement(uint32_t element)
{
    if (element != 0)
        ForgetKeptSound(element);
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
    case MdmErrorOutputLost: return "audio output went away";
    case MdmErrorSoundServer: return "no sound server answers";
    case MdmErrorNotKept: return "the audio output keeps no sounds of its own";
    default: return "unknown error";
    }
}

static uint32_t KeepTryingCheck(void *) { return 1; }

// Whether a wave could be appended to the file `path` names, without
// creating or changing it: an existing regular file that opens for writing,
// or a directory that takes a new file.
static uint32_t CheckWavTarget(const char *path)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        close(fd);
        return regular ? MdmOk : MdmErrorOutput;
    }
    if (errno != ENOENT)
        return MdmErrorOutput;
    char directory[OutputTargetBytes];
    snprintf(directory, sizeof directory, "%s", path);
    char *slash = strrchr(directory, '/');
    if (slash == directory)
        slash[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(directory, sizeof directory, ".");
    return access(directory, W_OK | X_OK) == 0 ? MdmOk : MdmErrorOutput;
}

MDM_API uint32_t MdmCheckOutput(uint32_t openOutput, char *name, uint32_t nameSizeBytes)
{
    const OutputOps *output = nullptr;
    char target[OutputTargetBytes] = "";
    uint32_t rc = ReadOutputSetting(&output, target);
    if (name && nameSizeBytes) {
        const char *value = nullptr;
        if (rc == MdmOk)
            snprintf(name, nameSizeBytes, "%s%s%s", output->Kind, target[0] ? ":" : "", target);
        else
            snprintf(name, nameSizeBytes, "%s",
                     EnvironmentLookup("TOLV_AUDIO", &value) == HostOk && value ? value : "");
    }
    if (rc != MdmOk || !openOutput)
        return rc;
    if (output == &WavOutput)
        return CheckWavTarget(target);
    OutputRequest request;
    TakeRequest(&request, target, 22050, 1);
    request.KeepTrying = KeepTryingCheck;
    OutputStream *stream = nullptr;
    rc = OpenStream(output, &request, &stream);
    if (rc == MdmOk)
        LetGoOfStream(stream, nullptr, 0);
    return rc;
}
