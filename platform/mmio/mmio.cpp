// SPDX-License-Identifier: MIT
// libMMIO.so: WAVE elements opened over a caller's memory image ("MEM ") or a
// file ("DOS "), decoded by libsndfile through virtual I/O, and named by
// 32-bit handles from one table. What the block's codes mean here:
//   - IoProc must be "WAVE"; the element is a sound file in a RIFF/RIFX/RF64
//     WAVE container, or FLAC or Ogg for the theme formats.
//   - Translate must be MmioTranslateData (2): the element is delivered as
//     interleaved signed 16-bit frames in host byte order, whatever its stored
//     encoding (float and double data at full scale 1.0, clipped). No
//     untranslated access is offered, so other values are refused.
//   - StorageProc "MEM ": the bytes are BufferSizeBytes at BufferAddress; the
//     caller keeps the buffer, which must stay valid until mmioClose.
//     "DOS ": `fileName` is mapped with PathMap, must be a regular file (checked
//     after a non-blocking open) and is kept open until mmioClose.
//   - Open flags: read (0x4) is required, deny-none (0x200) is allowed, any
//     other bit (write, create, exclusive sharing...) is refused.
// Everything that no alarm sound needs is refused with handle 0: more than
// MmioSizeCapBytes of input, 0 or more than 8 channels, rates outside
// 1000..384000 Hz, no frames, or more than MmioSampleCap samples; an Ogg
// stream whose header pages fail their checksums.
// mmioOpen and mmioClose may be called on the service's small-stack threads:
// they run libsndfile on a short-lived thread of their own. The MmioElement
// entries run on the caller's thread, which needs an ordinary stack.
#include "platform/mmio/mmio.h"
#include "platform/profile/files.h"

#include <sndfile.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint32_t {
    MmioSizeCapBytes = 64u << 20,     // input bytes, memory or file
    MmioSampleCap = 1u << 26,         // frames x channels: 128 MiB as 16-bit, minutes of sound
    MmioMaxChannels = 8,
    MmioMinRateHz = 1000,
    MmioMaxRateHz = 384000,
    MmioElementCount = 256,           // open elements at once; index in the handle's low 8 bits
    MmioIndexBits = 8,
    MmioGenerationMask = 0xFFFFFFu,
    MmioHeaderBytes = 12,
    MmioWorkStackBytes = 1u << 20,    // stack of the thread that runs libsndfile's open and close
    MmioReadChunkSamples = 1024,      // doubles decoded at a time by an element read (8 KiB of stack)
    OggPageMaxBytes = 27 + 255 + 255 * 255,
    OggHeaderPagesMax = 64,
};

// Results of mmioClose and the element entries.
enum : uint32_t { MmioOk = 0, MmioErrorInvalidHandle = 5 };

// What the first bytes say the container is.
enum : uint32_t { ContainerNone = 0, ContainerWave, ContainerFlac, ContainerOgg };

// Where an element's bytes come from. Position and size are in bytes; size is
// fixed at open, so nothing is ever read past it.
struct MmioSource {
    const uint8_t *Memory;   // "MEM ": the caller's image; null for a file
    int Fd;                  // "DOS ": the open file; -1 for memory
    int64_t SizeBytes;
    int64_t Position;
};

enum : uint32_t { ElementFree = 0, ElementOpening, ElementOpen };

struct MmioElement {
    uint32_t State;          // ElementFree / ElementOpening / ElementOpen
    uint32_t Generation;     // 1..0xFFFFFF, the handle's high 24 bits
    SNDFILE *File;           // null after a failed re-open on rewind: reads give 0
    SF_INFO Info;
    MmioSource Source;
};

// TableLock guards every field of Elements. An element in ElementOpening
// belongs to the thread that reserved it (its handle is not out yet), so the
// slow open runs without the lock.
static std::mutex TableLock;
static MmioElement Elements[MmioElementCount];
// libsndfile keeps its last open error in a global; opens are serialised.
static std::mutex SndfileOpenLock;

// ---- Virtual I/O over a source ------------------------------------------------------

static sf_count_t SourceLength(void *user) { return static_cast<MmioSource *>(user)->SizeBytes; }

static sf_count_t SourceSeek(sf_count_t offset, int whence, void *user)
{
    MmioSource *s = static_cast<MmioSource *>(user);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->Position : whence == SEEK_END ? s->SizeBytes : -1;
    if (base < 0)
        return -1;
    // Offsets come from chunk sizes in the file: check before adding.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
        return -1;
    s->Position = base + offset;   // past the end is allowed, as for a file; reads there give 0
    return s->Position;
}

static sf_count_t SourceRead(void *buffer, sf_count_t count, void *user)
{
    MmioSource *s = static_cast<MmioSource *>(user);
    if (count <= 0 || s->Position >= s->SizeBytes)
        return 0;
    int64_t wanted = count < s->SizeBytes - s->Position ? count : s->SizeBytes - s->Position;
    if (s->Memory) {
        memcpy(buffer, s->Memory + s->Position, size_t(wanted));
        s->Position += wanted;
        return wanted;
    }
    int64_t done = 0;
    while (done < wanted) {
        ssize_t n = pread(s->Fd, static_cast<uint8_t *>(buffer) + done, size_t(wanted - done), s->Position + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;   // the file shrank or failed: what was read is all there is
        done += n;
    }
    s->Position += done;
    return done;
}

static sf_count_t SourceWrite(const void *, sf_count_t, void *) { return 0; }

static sf_count_t SourceTell(void *user) { return static_cast<MmioSource *>(user)->Position; }

static SF_VIRTUAL_IO SourceIo = {SourceLength, SourceSeek, SourceRead, SourceWrite, SourceTell};

// ---- Checks ---------------------------------------------------------------------------

// The container named by the first 12 bytes, ContainerNone for anything else.
static uint32_t ContainerOf(const uint8_t *header)
{
    if ((!memcmp(header, "RIFF", 4) || !memcmp(header, "RIFX", 4) || !memcmp(header, "RF64", 4)) &&
        !memcmp(header + 8, "WAVE", 4))
        return ContainerWave;
    if (!memcmp(header, "fLaC", 4))
        return ContainerFlac;
    if (!memcmp(header, "OggS", 4))
        return ContainerOgg;
    return ContainerNone;
}

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, not reflected, initial 0.
static constexpr std::array<uint32_t, 256> MakeOggCrcTable(void)
{
    std::array<uint32_t, 256> table = {};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int b = 0; b < 8; b++)
            r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
static constexpr std::array<uint32_t, 256> OggCrcTable = MakeOggCrcTable();

// Truth value: the stream's header pages (up to the first page that carries
// audio) are whole and pass their checksums. libsndfile's Vorbis reader leaks
// the decoder's setup when it gives up on a damaged header, so damage there
// is refused here, before it gets that far.
static uint32_t IsIntactOggStart(MmioSource *source)
{
    uint8_t page[OggPageMaxBytes];
    int64_t offset = 0;
    for (uint32_t n = 0; n < OggHeaderPagesMax && offset < source->SizeBytes; n++) {
        source->Position = offset;
        if (SourceRead(page, 27, source) != 27 || memcmp(page, "OggS", 4) != 0 || page[4] != 0)
            return 0;
        uint32_t segments = page[26];
        if (SourceRead(page + 27, segments, source) != segments)
            return 0;
        uint32_t bodyBytes = 0;
        for (uint32_t i = 0; i < segments; i++)
            bodyBytes += page[27 + i];
        uint32_t pageBytes = 27 + segments + bodyBytes;
        if (SourceRead(page + 27 + segments, bodyBytes, source) != bodyBytes)
            return 0;
        uint32_t stored = uint32_t(page[22]) | uint32_t(page[23]) << 8 | uint32_t(page[24]) << 16 |
                          uint32_t(page[25]) << 24;
        memset(page + 22, 0, 4);
        uint32_t crc = 0;
        for (uint32_t i = 0; i < pageBytes; i++)
            crc = crc << 8 ^ OggCrcTable[(crc >> 24) ^ page[i]];
        if (crc != stored)
            return 0;
        uint64_t granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = granule << 8 | page[6 + i];
        // Header pages carry granule 0, or -1 where no packet ends on the page.
        if (granule != 0 && granule != ~uint64_t(0))
            return 1;
        offset += pageBytes;
    }
    return 1;
}

// Truth value: libsndfile read the container the magic named, with a format
// an alarm sound can have.
static uint32_t IsAcceptableFormat(uint32_t container, const SF_INFO *info)
{
    int major = info->format & SF_FORMAT_TYPEMASK;
    if (container == ContainerWave && major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
        return 0;
    if (container == ContainerFlac && major != SF_FORMAT_FLAC)
        return 0;
    if (container == ContainerOgg && major != SF_FORMAT_OGG)
        return 0;
    if (info->channels < 1 || info->channels > int(MmioMaxChannels))
        return 0;
    if (info->samplerate < int(MmioMinRateHz) || info->samplerate > int(MmioMaxRateHz))
        return 0;
    if (info->frames <= 0 || info->frames > sf_count_t(MmioSampleCap / uint32_t(info->channels)))
        return 0;
    return 1;
}

static uint32_t IsAcceptableOpenFlags(uint32_t openFlags)
{
    return (openFlags & MmioRead) && !(openFlags & ~uint32_t(MmioRead | MmioDenyNone));
}

// Sets up `source` from the block: 0 on success, nonzero when the storage is
// unknown, the buffer or file is unusable, or the size is outside 12..cap.
static uint32_t SourceOpen(const char *fileName, const WaveOpenInfo *info, MmioSource *source)
{
    source->Memory = nullptr;
    source->Fd = -1;
    source->SizeBytes = 0;
    source->Position = 0;
    if (info->StorageProc == MmioStorageMemory) {
        if (info->BufferAddress == 0 || info->BufferSizeBytes < MmioHeaderBytes ||
            info->BufferSizeBytes > MmioSizeCapBytes)
            return 1;
        source->Memory = reinterpret_cast<const uint8_t *>(uintptr_t(info->BufferAddress));
        source->SizeBytes = info->BufferSizeBytes;
        return 0;
    }
    if (info->StorageProc != MmioStorageFile || !fileName || !fileName[0])
        return 1;
    char path[PATH_MAX];
    if (PathMap(fileName, path, sizeof path) != HostOk)
        return 1;
    // The name is looked at without opening what it names (O_PATH opens no
    // FIFO and runs no device driver's open), and only a regular file of a
    // usable size is then opened, through that same look, so the name
    // cannot be swapped in between. Non-blocking all the same.
    int probe;
    do
        probe = open(path, O_PATH | O_CLOEXEC);
    while (probe < 0 && errno == EINTR);
    if (probe < 0)
        return 1;
    struct stat st;
    if (fstat(probe, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < int64_t(MmioHeaderBytes) ||
        st.st_size > int64_t(MmioSizeCapBytes)) {
        close(probe);
        return 1;
    }
    char reopen[64];
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", probe);
    int fd;
    do
        fd = open(reopen, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    close(probe);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        close(fd);
        return 1;
    }
    if (fd < 0)
        return 1;
    source->Fd = fd;
    source->SizeBytes = st.st_size;
    return 0;
}

static void SourceClose(MmioSource *source)
{
    if (source->Fd >= 0)
        close(source->Fd);
    source->Fd = -1;
    source->Memory = nullptr;
}

static SNDFILE *SndfileOpen(MmioSource *source, SF_INFO *info)
{
    memset(info, 0, sizeof *info);
    source->Position = 0;
    std::lock_guard<std::mutex> guard(SndfileOpenLock);
    return sf_open_virtual(&SourceIo, SFM_READ, info, source);
}

// ---- The table ------------------------------------------------------------------------

static uint32_t HandleOf(uint32_t index) { return Elements[index].Generation << MmioIndexBits | index; }

// The open element named by `handle`, or null. Call with TableLock held.
static MmioElement *ElementOf(uint32_t handle)
{
    uint32_t index = handle & ((1u << MmioIndexBits) - 1);
    MmioElement *e = &Elements[index];
    if (e->State != ElementOpen || e->Generation != handle >> MmioIndexBits)
        return nullptr;
    return e;
}

// Reserves a free element: its index, or MmioElementCount when the table is full.
static uint32_t ElementReserve(void)
{
    std::lock_guard<std::mutex> guard(TableLock);
    for (uint32_t i = 0; i < MmioElementCount; i++) {
        if (Elements[i].State == ElementFree) {
            Elements[i].State = ElementOpening;
            if (Elements[i].Generation == 0)
                Elements[i].Generation = 1;
            return i;
        }
    }
    return MmioElementCount;
}

// Gives an element back; a new generation makes every old handle to it unknown.
static void ElementRelease(MmioElement *e)
{
    e->State = ElementFree;
    e->File = nullptr;
    e->Generation = (e->Generation + 1) & MmioGenerationMask;
    if (e->Generation == 0)
        e->Generation = 1;
}

// ---- Entries --------------------------------------------------------------------------

// Runs `proc` on a thread of this library with an ordinary stack and waits for
// it: the service calls in on threads of 48 KiB, too little for the decoders'
// set-up. Nonzero when no thread could be started.
static uint32_t RunOnWorkStack(void *(*proc)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 1;
    pthread_attr_setstacksize(&attr, MmioWorkStackBytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, proc, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return 1;
    pthread_join(thread, nullptr);
    return 0;
}

struct OpenJob {
    const char *FileName;
    const WaveOpenInfo *Info;
    uint32_t Handle;   // the result
};

// The whole of mmioOpen after the block's codes are checked: the handle or 0.
static uint32_t OpenElement(const char *fileName, const WaveOpenInfo *info)
{
    MmioSource source;
    if (SourceOpen(fileName, info, &source) != 0)
        return 0;
    uint8_t header[MmioHeaderBytes];
    uint32_t container = ContainerNone;
    if (SourceRead(header, MmioHeaderBytes, &source) == MmioHeaderBytes)
        container = ContainerOf(header);
    if (container == ContainerNone || (container == ContainerOgg && !IsIntactOggStart(&source))) {
        SourceClose(&source);
        return 0;
    }

    uint32_t index = ElementReserve();
    if (index == MmioElementCount) {
        SourceClose(&source);
        return 0;
    }
    MmioElement *e = &Elements[index];
    e->Source = source;
    e->File = SndfileOpen(&e->Source, &e->Info);
    if (!e->File || !IsAcceptableFormat(container, &e->Info)) {
        if (e->File)
            sf_close(e->File);
        SourceClose(&e->Source);
        std::lock_guard<std::mutex> guard(TableLock);
        ElementRelease(e);
        return 0;
    }
    std::lock_guard<std::mutex> guard(TableLock);
    e->State = ElementOpen;
    return HandleOf(index);
}

static void *OpenJobRun(void *arg)
{
    OpenJob *job = static_cast<OpenJob *>(arg);
    job->Handle = OpenElement(job->FileName, job->Info);
    return nullptr;
}

MMIO_API uint32_t mmioOpen(const char *fileName, WaveOpenInfo *info, uint32_t openFlags)
{
    if (!info || info->IoProc != MmioProcWave || info->Translate != MmioTranslateData ||
        !IsAcceptableOpenFlags(openFlags))
        return 0;
    OpenJob job = {fileName, info, 0};
    if (RunOnWorkStack(OpenJobRun, &job) != 0)
        return 0;
    return job.Handle;
}

struct CloseJob {
    uint32_t Handle;
    uint32_t Result;
};

static void *CloseJobRun(void *arg)
{
    CloseJob *job = static_cast<CloseJob *>(arg);
    std::lock_guard<std::mutex> guard(TableLock);
    MmioElement *e = ElementOf(job->Handle);
    if (!e) {
        job->Result = MmioErrorInvalidHandle;
        return nullptr;
    }
    if (e->File)
        sf_close(e->File);
    SourceClose(&e->Source);
    ElementRelease(e);
    job->Result = MmioOk;
    return nullptr;
}

MMIO_API uint32_t mmioClose(uint32_t handle, uint32_t)
{
    CloseJob job = {handle, MmioErrorInvalidHandle};
    // A close must never be lost: without a thread, close on this one.
    if (RunOnWorkStack(CloseJobRun, &job) != 0)
        CloseJobRun(&job);
    return job.Result;
}

MMIO_API uint32_t MmioElementFormat(uint32_t handle, uint32_t *rateHz, uint32_t *channels, uint64_t *frames)
{
    std::lock_guard<std::mutex> guard(TableLock);
    MmioElement *e = ElementOf(handle);
    if (!e)
        return MmioErrorInvalidHandle;
    if (rateHz)
        *rateHz = uint32_t(e->Info.samplerate);
    if (channels)
        *channels = uint32_t(e->Info.channels);
    if (frames)
        *frames = uint64_t(e->Info.frames);
    return MmioOk;
}

MMIO_API uint32_t MmioElementRewind(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(TableLock);
    MmioElement *e = ElementOf(handle);
    if (!e)
        return MmioErrorInvalidHandle;
    if (e->File && sf_seek(e->File, 0, SEEK_SET) == 0)
        return MmioOk;
    // Some decoders cannot seek: open the same bytes again from their start.
    if (e->File)
        sf_close(e->File);
    SF_INFO info;
    e->File = SndfileOpen(&e->Source, &info);
    if (!e->File)
        return MmioErrorInvalidHandle;
    return MmioOk;
}

// One sample of libsndfile's normalised reading (full scale 1.0) as 16
// bits: scaled by 32768, rounded, clipped. Every encoding goes this way, so
// float and double data play at their level, and 16-bit data, which reads as
// exact multiples of 1/32768, comes back unchanged. Read as doubles: a double
// sample near a half step would otherwise be rounded twice, once to a float.
static int16_t SampleFromDouble(double x)
{
    if (!(x > -1.0))   // NaN too
        return x != x ? 0 : -32768;
    if (x >= 1.0)
        return 32767;
    long v = lrint(x * 32768.0);
    return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

MMIO_API uint32_t MmioElementRead(uint32_t handle, int16_t *samples, uint32_t frames)
{
    if (!samples || frames == 0)
        return 0;
    std::lock_guard<std::mutex> guard(TableLock);
    MmioElement *e = ElementOf(handle);
    if (!e || !e->File)
        return 0;
    uint32_t channels = uint32_t(e->Info.channels), done = 0;
    double chunk[MmioReadChunkSamples];
    const uint32_t chunkFrames = MmioReadChunkSamples / channels;
    while (done < frames) {
        uint32_t want = frames - done < chunkFrames ? frames - done : chunkFrames;
        sf_count_t n = sf_readf_double(e->File, chunk, sf_count_t(want));
        if (n <= 0)
            break;
        int16_t *out = samples + size_t(done) * channels;
        for (size_t i = 0; i < size_t(n) * channels; i++)
            out[i] = SampleFromDouble(chunk[i]);
        done += uint32_t(n);
        if (uint32_t(n) < want)
            break;
    }
    return done;
}
