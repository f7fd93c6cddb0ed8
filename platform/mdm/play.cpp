// SPDX-License-Identifier: MIT
// The play thread of a device: reads the element a period at a time,
// scales it by the device's volume and hands it to the device's stream,
// sleeping on the device's wake-up between periods so that stop, close and a
// loss of the device end it within about a period.
#include "platform/mdm/internal.h"
#include "platform/window/window.h"

#include <chrono>
#include <cstring>
#include <new>

// Sleeps until `deadlineNs` or a stop: 1 when the play should go on.
static uint32_t WaitUntil(MdmDevice *d, int64_t deadlineNs, uint32_t *lost)
{
    std::unique_lock<std::mutex> guard(Table.Lock);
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

// The device's user is told that the output went away, as when another
// user takes the device, and closes it.
static void TellOutputLost(MdmDevice *d)
{
    uint32_t callback, id;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        d->OutputLost = 1;
        callback = d->Callback;
        id = d->Id;
    }
    if (callback != 0)
        WindowPostMessage(callback, MciNotifyPassing, id, MciLosingUse);
}

struct PlayBuffer {
    int16_t Samples[MdmPeriodFramesMax * MdmMaxChannels];
};

static uint32_t PlayElement(PlayJob *job, int16_t *buffer)
{
    MdmDevice *d = &Table.Devices[job->Index];
    uint32_t element, channels, rateHz;
    OutputStream *stream;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        element = d->Element;
        channels = d->Channels;
        rateHz = d->RateHz;
        stream = d->Stream;
    }
    const OutputOps *ops = stream->Ops;
    if (Mmio.Rewind(element) != 0)
        return MdmErrorElementRead;
    // Skip to the start: the element entries offer no seek.
    uint64_t skip = job->StartFrame;
    while (skip > 0) {
        uint32_t want = skip < MdmPeriodFramesMax ? uint32_t(skip) : MdmPeriodFramesMax;
        uint32_t got = Mmio.Read(element, buffer, want);
        if (got == 0)
            break;
        skip -= got;
    }

    uint32_t periodFrames = stream->PeriodFrames;
    if (periodFrames == 0 || periodFrames > MdmPeriodFramesMax)
        periodFrames = MdmPeriodFramesMax;
    // A device that does not keep time itself (ALSA's null PCM) is held to
    // the clock too: never more than the latency ahead, never done early.
    PaceClock clock = {rateHz, 0, 0};
    const int64_t leadNs = int64_t(stream->Request.LatencyUs) * 1000;
    uint32_t rc = MdmOk, lost = 0, goOn = 1;
    for (;;) {
        int64_t waitNs = 0;
        rc = ops->WaitForRoom(stream, periodFrames, &waitNs);
        if (rc != MdmOk)
            break;
        int64_t behindNs = PaceBehindNs(&clock) - leadNs;
        if (behindNs > waitNs)
            waitNs = behindNs;
        uint32_t levels[MdmMaxChannels];
        {
            std::lock_guard<std::mutex> guard(Table.Lock);
            memcpy(levels, d->Levels, sizeof levels);
            if (d->StopRequested)
                goOn = 0;
            else if (IsDeviceLost(d))
                goOn = 0, lost = 1;
        }
        if (goOn && waitNs > 0)
            goOn = WaitUntil(d, MonotonicNs() + waitNs, &lost);
        if (!goOn)
            break;
        if (waitNs > 0)
            continue;   // look at the room again: it may have been a short wait
        uint32_t got = Mmio.Read(element, buffer, periodFrames);
        if (got == 0)
            break;
        for (uint32_t f = 0; f < got; f++)
            for (uint32_t c = 0; c < channels; c++) {
                int16_t *s = &buffer[size_t(f) * channels + c];
                *s = int16_t(int32_t(*s) * int32_t(levels[c]) / 100);
            }
        rc = ops->Write(stream, buffer, got);
        if (rc != MdmOk)
            break;
        PaceWrote(&clock, got);
    }
    // The element's frames are out; the play lasts until they have sounded.
    while (goOn && rc == MdmOk) {
        int64_t leftNs = 0;
        rc = ops->Drain(stream, &leftNs);
        if (rc != MdmOk)
            break;
        if (leftNs == 0)
            leftNs = PaceBehindNs(&clock);
        if (leftNs == 0)
            break;
        goOn = WaitUntil(d, MonotonicNs() + leftNs, &lost);
    }
    if (!goOn || rc != MdmOk)
        ops->Stop(stream);
    if (rc == MdmErrorOutputLost)
        TellOutputLost(d);
    if (lost)
        return MdmErrorDeviceLost;
    return rc;
}

uint32_t PlayKeptSound(uint32_t index)
{
    MdmDevice *d = &Table.Devices[index];
    uint32_t element, level;
    const OutputOps *ops;
    OutputRequest request;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        element = d->Element;
        level = d->Levels[0];
        ops = d->Output;
        request = d->Request;
    }
    uint32_t play = 0, lost = 0;
    uint32_t rc = ops->PlayKept(element, &request, level, &play);
    // The server dropped the sound between the check and the play.
    if (rc != MdmOk)
        return MdmErrorOutputLost;
    for (;;) {
        int64_t leftNs = 0;
        rc = ops->KeptPlayLeft(play, 0, &leftNs);
        if (rc != MdmOk || leftNs == 0)
            break;
        if (!WaitUntil(d, MonotonicNs() + leftNs, &lost)) {
            ops->KeptPlayLeft(play, 1, &leftNs);
            break;
        }
    }
    if (rc == MdmErrorOutputLost)
        TellOutputLost(d);
    if (lost)
        return MdmErrorDeviceLost;
    return rc;
}

static void RunJob(PlayJob *job, PlayBuffer *buffer)
{
    uint32_t result, kept;
    {
        std::lock_guard<std::mutex> guard(Table.Lock);
        kept = Table.Devices[job->Index].Kept;
    }
    if (kept)
        result = PlayKeptSound(job->Index);
    else
        result = buffer ? PlayElement(job, buffer->Samples) : MdmErrorResources;
    std::lock_guard<std::mutex> guard(Table.Lock);
    MdmDevice *d = &Table.Devices[job->Index];
    d->Busy = 0;
    d->Idle.notify_all();
    if (job->Waited) {
        job->Result = result;
        job->Done = 1;   // the caller may free the job once it sees this, after we unlock
    } else
        delete job;
}

// The play thread of one device slot: started at the slot's first play and
// kept, so that a play pays for a wake-up, not for a new thread.
static void *PlayThreadRun(void *arg)
{
    uint32_t index = uint32_t(reinterpret_cast<uintptr_t>(arg));
    PlayBuffer *buffer = new (std::nothrow) PlayBuffer;   // null: every play fails with MdmErrorResources
    MdmDevice *d = &Table.Devices[index];
    for (;;) {
        PlayJob *job;
        {
            std::unique_lock<std::mutex> guard(Table.Lock);
            d->StartPlay.wait(guard, [d] { return d->PendingJob != nullptr; });
            job = d->PendingJob;
            d->PendingJob = nullptr;
        }
        RunJob(job, buffer);
    }
}

uint32_t StartPlay(uint32_t index, PlayJob *job)
{
    MdmDevice *d = &Table.Devices[index];
    if (!d->PlayThreadRunning) {
        if (StartWorker(PlayThreadRun, reinterpret_cast<void *>(uintptr_t(index)), 1) != MdmOk)
            return MdmErrorResources;
        d->PlayThreadRunning = 1;
    }
    d->PendingJob = job;
    d->StartPlay.notify_one();
    return MdmOk;
}
