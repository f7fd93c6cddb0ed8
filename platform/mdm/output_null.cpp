// SPDX-License-Identifier: MIT
// The null output: frames are taken at real-time pace and discarded, so
// everything above it runs as with a device, without one.
#include "platform/mdm/internal.h"

#include <new>

struct NullStream {
    OutputStream Base;
    PaceClock Clock;
};

static uint32_t NullOpen(const OutputRequest *request, OutputStream **stream)
{
    NullStream *s = new (std::nothrow) NullStream();
    if (s == nullptr) {
        *stream = nullptr;
        return MdmErrorOutput;
    }
    s->Base.Ops = &NullOutput;
    s->Base.Request = *request;
    s->Base.PeriodFrames = request->RateHz / (1000 / MdmPeriodMs);
    s->Clock.RateHz = request->RateHz;
    *stream = &s->Base;
    return MdmOk;
}

static uint32_t NullWaitForRoom(OutputStream *stream, uint32_t, int64_t *waitNs)
{
    *waitNs = PaceBehindNs(&reinterpret_cast<NullStream *>(stream)->Clock);
    return MdmOk;
}

static uint32_t NullWrite(OutputStream *stream, const int16_t *, uint32_t frames)
{
    PaceWrote(&reinterpret_cast<NullStream *>(stream)->Clock, frames);
    return MdmOk;
}

static uint32_t NullDrain(OutputStream *stream, int64_t *leftNs)
{
    NullStream *s = reinterpret_cast<NullStream *>(stream);
    *leftNs = PaceBehindNs(&s->Clock);
    if (*leftNs == 0)
        PaceReset(&s->Clock);
    return MdmOk;
}

static void NullStop(OutputStream *stream) { PaceReset(&reinterpret_cast<NullStream *>(stream)->Clock); }

static void NullClose(OutputStream *stream) { delete reinterpret_cast<NullStream *>(stream); }

const OutputOps NullOutput = {"null", 0, NullOpen, NullWaitForRoom, NullWrite, NullDrain, NullStop, NullClose, nullptr};
