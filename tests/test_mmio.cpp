// SPDX-License-Identifier: MIT
// The file-I/O library as its users load it: libMMIO.so from the build
// directory, driven through its exported entries. Sounds written here with
// libsndfile in many encodings come back frame for frame over memory and from
// disk; the shared corpus of real wave files opens, plays or is refused as its
// index says; blocks, flags and storage the library does not take are refused.
#include "platform/kernel/kernel.h"
#include "platform/mmio/mmio.h"
#include "tests/sox_decode.h"
#include "tests/support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

using namespace testsupport;

namespace {

struct MmioEntries {
    MmioOpenProc Open;
    MmioCloseProc Close;
    uint32_t (*Format)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
    uint32_t (*Rewind)(uint32_t);
    uint32_t (*Read)(uint32_t, int16_t *, uint32_t);
};

const MmioEntries &Mmio()
{
    static MmioEntries entries = [] {
        MmioEntries e = {};
        void *lib = dlopen(BinPath("libMMIO.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return e;
        e.Open = reinterpret_cast<MmioOpenProc>(dlsym(lib, "mmioOpen"));
        e.Close = reinterpret_cast<MmioCloseProc>(dlsym(lib, "mmioClose"));
        e.Format = reinterpret_cast<decltype(e.Format)>(dlsym(lib, "MmioElementFormat"));
        e.Rewind = reinterpret_cast<decltype(e.Rewind)>(dlsym(lib, "MmioElementRewind"));
        e.Read = reinterpret_cast<decltype(e.Read)>(dlsym(lib, "MmioElementRead"));
        return e;
    }();
    return entries;
}

// Bytes placed so that the last one touches an inaccessible page, below 4 GiB
// as a 32-bit buffer address needs: a read past the end faults at once.
struct GuardedBuffer {
    uint8_t *Map = nullptr;
    size_t MapBytes = 0;
    uint8_t *Data = nullptr;

    explicit GuardedBuffer(const std::string &bytes)
    {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_t dataPages = (bytes.size() + page - 1) / page;
        MapBytes = (dataPages + 1) * page;
        void *m = mmap(nullptr, MapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (m == MAP_FAILED)
            return;
        Map = static_cast<uint8_t *>(m);
        mprotect(Map + dataPages * page, page, PROT_NONE);
        Data = Map + dataPages * page - bytes.size();
        memcpy(Data, bytes.data(), bytes.size());
    }
    ~GuardedBuffer()
    {
        if (Map)
            munmap(Map, MapBytes);
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
};

WaveOpenInfo MemoryInfo(const void *buffer, uint32_t sizeBytes)
{
    WaveOpenInfo info = {};
    info.IoProc = MmioProcWave;
    info.BufferSizeBytes = sizeBytes;
    info.BufferAddress = uint32_t(reinterpret_cast<uintptr_t>(buffer));
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageMemory;
    return info;
}

WaveOpenInfo DiskInfo()
{
    WaveOpenInfo info = {};
    info.IoProc = MmioProcWave;
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageFile;
    return info;
}

uint32_t OpenMemory(const GuardedBuffer &buffer, uint32_t sizeBytes)
{
    WaveOpenInfo info = MemoryInfo(buffer.Data, sizeBytes);
    return Mmio().Open(nullptr, &info, 0x204);
}

uint32_t OpenDisk(const std::string &path)
{
    WaveOpenInfo info = DiskInfo();
    return Mmio().Open(path.c_str(), &info, 0x204);
}

// Every frame of an open element, read in periods as a player would.
std::vector<int16_t> ReadAll(uint32_t handle, uint32_t channels, uint64_t limitFrames)
{
    std::vector<int16_t> all;
    std::vector<int16_t> period(1024 * channels);
    for (;;) {
        uint32_t n = Mmio().Read(handle, period.data(), 1024);
        if (n == 0 || n > 1024)
            break;
        all.insert(all.end(), period.begin(), period.begin() + n * channels);
        if (all.size() / channels > limitFrames)
            break;
    }
    return all;
}

// What libsndfile reports of a file: its frames, rate and channels.
SF_INFO InfoOf(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f)
        sf_close(f);
    return info;
}

// The second method for what sox cannot read (Opus): libsndfile's decoding
// as doubles, scaled by 32768, rounded and clipped here.
SoxSound DecodeAsDoubles(const std::string &path)
{
    SoxSound s;
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return s;
    std::vector<double> all(size_t(info.frames) * size_t(info.channels));
    sf_count_t n = sf_readf_double(f, all.data(), info.frames);
    sf_close(f);
    for (size_t i = 0; i < size_t(n > 0 ? n : 0) * size_t(info.channels); i++)
        s.Samples.push_back(int16_t(std::clamp(std::lround(all[i] * 32768.0), -32768L, 32767L)));
    s.Ok = true;
    return s;
}

// sox's name for the container of a libsndfile format; null when sox has no decoder for it.
const char *SoxType(int format)
{
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
        return "flac";
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
        return nullptr;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
        return "vorbis";
    return "wav";
}

// Writes `signal` as a real file of `format` holds it: float and double
// files get floats at full scale 1.0, integer files the 16-bit samples.
bool WriteSignal(SNDFILE *out, int format, const std::vector<int16_t> &signal, uint32_t frames)
{
    int subtype = format & SF_FORMAT_SUBMASK;
    if (subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE)
        return sf_writef_short(out, signal.data(), frames) == sf_count_t(frames);
    std::vector<float> scaled(signal.size());
    for (size_t i = 0; i < signal.size(); i++)
        scaled[i] = float(signal[i]) / 32768.0f;
    return sf_writef_float(out, scaled.data(), frames) == sf_count_t(frames);
}

int16_t TestSample(uint32_t frame, uint32_t channel, uint32_t rateHz)
{
    return int16_t(lrint(9000.0 * sin(2.0 * M_PI * 440.0 * (channel + 1) * frame / rateHz)));
}

std::vector<int16_t> TestSignal(uint32_t frames, uint32_t channels, uint32_t rateHz)
{
    std::vector<int16_t> s(size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < channels; c++)
            s[size_t(i) * channels + c] = TestSample(i, c, rateHz);
    return s;
}

double Rms(const std::vector<int16_t> &s)
{
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return s.empty() ? 0 : sqrt(sum / double(s.size()));
}

// ---- Sounds written with libsndfile --------------------------------------------------

struct EncodingCase {
    const char *Name;
    int Format;
    uint32_t Channels;
    uint32_t RateHz;
    int MaxError;   // against the written signal; -1 = lossy, compare with libsndfile's own decoding
};

const EncodingCase EncodingCases[] = {
    {"u8 mono 8000", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, 256},
    {"pcm16 stereo 44100", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 0},
    {"pcm24 mono 96000", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 96000, 0},
    {"pcm32 stereo 48000", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 48000, 0},
    {"float stereo 22050", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 22050, 0},
    {"double mono 11025", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 11025, 0},
    {"big-endian RIFX float", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 2, 44100, 0},
    {"extensible float 3 channels", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 3, 48000, 0},
    {"extensible double", SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE, 1, 8000, 0},
    {"big-endian RIFX pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2, 32000, 0},
    {"extensible 6 channels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, 48000, 0},
    {"extensible 8 channels 384 kHz", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 8, 384000, 0},
    {"rf64 pcm16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, 16000, 0},
    {"mu-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000, 600},
    {"a-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1, 8000, 600},
    {"ima adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, 22050, -1},
    {"ms adpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1, 11025, -1},
    {"gsm 6.10", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000, -1},
    {"flac 16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 0},
    {"flac 24 at 1000 Hz", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 1000, 0},
    {"ogg vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, -1},
    {"ogg opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000, -1},
};

TEST(MmioElement, SoundsInEveryEncodingComeBackOverMemoryAndFromDisk)
{
    ASSERT_NE(Mmio().Open, nullptr) << dlerror();
    TestSession session;
    const uint32_t frames = 5000;
    for (const EncodingCase &row : EncodingCases) {
        SCOPED_TRACE(row.Name);
        std::string path = session.Root + "/sound";
        SF_INFO write = {};
        write.samplerate = int(row.RateHz);
        write.channels = int(row.Channels);
        write.format = row.Format;
        SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &write);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        std::vector<int16_t> signal = TestSignal(frames, row.Channels, row.RateHz);
        ASSERT_TRUE(WriteSignal(out, row.Format, signal, frames));
        sf_close(out);

        SF_INFO direct = InfoOf(path);
        ASSERT_GT(direct.frames, 0);
        const char *soxType = SoxType(row.Format);
        SoxSound reference = soxType ? DecodeWithSox(path, session.Root, soxType) : DecodeAsDoubles(path);
        ASSERT_TRUE(reference.Ok) << reference.Error;
        std::string bytes = ReadFile(path);
        GuardedBuffer buffer(bytes);
        ASSERT_NE(buffer.Data, nullptr);

        for (int fromDisk = 0; fromDisk < 2; fromDisk++) {
            SCOPED_TRACE(fromDisk ? "DOS " : "MEM ");
            uint32_t h = fromDisk ? OpenDisk(path) : OpenMemory(buffer, uint32_t(bytes.size()));
            ASSERT_NE(h, 0u);
            uint32_t rate = 0, channels = 0;
            uint64_t count = 0;
            ASSERT_EQ(Mmio().Format(h, &rate, &channels, &count), 0u);
            EXPECT_EQ(rate, row.RateHz);
            EXPECT_EQ(channels, row.Channels);
            EXPECT_EQ(count, uint64_t(direct.frames));
            if (row.MaxError >= 0) {
                EXPECT_EQ(count, frames);
            }
            std::vector<int16_t> got = ReadAll(h, channels, count);
            // Another decoder's frames, within one 16-bit step.
            int worst = WorstDifference(got, reference.Samples);
            EXPECT_GE(worst, 0) << got.size() << " samples, sox decodes " << reference.Samples.size();
            EXPECT_LE(worst, 1) << "frames differ from sox's decoding";
            EXPECT_NEAR(Peak(got), Peak(reference.Samples), 1);
            if (row.MaxError >= 0) {
                EXPECT_EQ(got.size(), signal.size());
                EXPECT_LE(WorstDifference(got, signal), row.MaxError);
            }
            // Lossy codecs still carry the tone, not silence or noise bursts.
            EXPECT_NEAR(Rms(got), Rms(signal), Rms(signal) * 0.5);

            ASSERT_EQ(Mmio().Rewind(h), 0u);
            EXPECT_EQ(ReadAll(h, channels, count), got) << "a rewound element plays the same frames";
            EXPECT_EQ(Mmio().Close(h, 0), 0u);
        }
    }
}

// Writes `frames` of the test signal to `path` in `format`; false on failure.
bool WriteSound(const std::string &path, int format, uint32_t channels, uint32_t rateHz, uint32_t frames)
{
    SF_INFO write = {};
    write.samplerate = int(rateHz);
    write.channels = int(channels);
    write.format = format;
    SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &write);
    if (!out)
        return false;
    std::vector<int16_t> signal = TestSignal(frames, channels, rateHz);
    bool ok = WriteSignal(out, format, signal, frames);
    sf_close(out);
    return ok;
}

// The service calls mmioOpen and mmioClose on its own threads, whose stacks
// are 48 KiB: the decoders' set-up must not run on them.
std::vector<std::string> SmallStackImages;
std::vector<uint32_t> SmallStackHandles;
void OpenAndCloseOnThisThread(void)
{
    for (const std::string &bytes : SmallStackImages) {
        GuardedBuffer buffer(bytes);
        uint32_t h = OpenMemory(buffer, uint32_t(bytes.size()));
        SmallStackHandles.push_back(h);
        if (h)
            Mmio().Close(h, 0);
    }
}

TEST(MmioElement, OpensAndClosesOnTheServiceThreadsSmallStacks)
{
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    const int formats[] = {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS,
                           SF_FORMAT_OGG | SF_FORMAT_OPUS, SF_FORMAT_WAV | SF_FORMAT_GSM610,
                           SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM};
    SmallStackImages.clear();
    SmallStackHandles.clear();
    for (int format : formats) {
        std::string path = session.Root + "/s" + std::to_string(SmallStackImages.size());
        ASSERT_TRUE(WriteSound(path, format, 1, 48000 / ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_GSM610 ? 6 : 1), 4000));
        SmallStackImages.push_back(ReadFile(path));
    }
    uint32_t thread = 0;
    ASSERT_EQ(ThreadCreate(&thread, OpenAndCloseOnThisThread, 49152), 0u);
    ASSERT_EQ(ThreadWaitEnd(thread, 20000), 0u);
    ASSERT_EQ(SmallStackHandles.size(), SmallStackImages.size());
    for (uint32_t h : SmallStackHandles)
        EXPECT_NE(h, 0u);
}

// ---- Float and double samples, exactly -------------------------------------------------

// A mono 8000 Hz WAVE file of IEEE floats, written byte by byte here rather
// than by the library under test's decoder: `bytesPerSample` 4 or 8; with
// `extensible` the format is WAVE_FORMAT_EXTENSIBLE with the float sub-format.
std::string FloatWave(const std::vector<double> &values, int bytesPerSample, bool extensible)
{
    auto put = [](std::string &s, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string fmt;
    put(fmt, extensible ? 0xFFFE : 3, 2);
    put(fmt, 1, 2);
    put(fmt, 8000, 4);
    put(fmt, 8000 * uint64_t(bytesPerSample), 4);
    put(fmt, uint64_t(bytesPerSample), 2);
    put(fmt, uint64_t(bytesPerSample) * 8, 2);
    if (extensible) {
        put(fmt, 22, 2);
        put(fmt, uint64_t(bytesPerSample) * 8, 2);
        put(fmt, 4, 4);   // front centre
        const uint8_t floatFormat[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char *>(floatFormat), 16);
    } else {
        put(fmt, 0, 2);
    }
    std::string data;
    for (double v : values) {
        if (bytesPerSample == 4) {
            float f = float(v);
            uint32_t bits;
            memcpy(&bits, &f, 4);
            put(data, bits, 4);
        } else {
            uint64_t bits;
            memcpy(&bits, &v, 8);
            put(data, bits, 8);
        }
    }
    std::string file = "RIFF";
    put(file, 4 + (8 + fmt.size()) + 12 + (8 + data.size()), 4);
    file += "WAVEfmt ";
    put(file, fmt.size(), 4);
    file += fmt;
    file += "fact";
    put(file, 4, 4);
    put(file, values.size(), 4);
    file += "data";
    put(file, data.size(), 4);
    file += data;
    return file;
}

// The rule, written out on its own: full scale 1.0 is 32768 steps, rounded
// to the nearest step, clipped to 16 bits, NaN silent.
int16_t SixteenBitsOf(double x)
{
    if (std::isnan(x))
        return 0;
    double v = std::nearbyint(x * 32768.0);
    return int16_t(v > 32767.0 ? 32767 : v < -32768.0 ? -32768 : v);
}

// Float and double sample values become 16 bits by the rule exactly, with no
// tolerance: the values where a wrong scale (32767), truncation, a missing
// clip or NaN made loud would show, each against a value written by hand;
// and a dense sweep from -1.25 to 1.25 against libsndfile's reading of the
// same file as doubles, put through the rule above.
TEST(MmioElement, FloatAndDoubleSamplesScaleRoundAndClipExactly)
{
    ASSERT_NE(Mmio().Open, nullptr) << dlerror();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Value {
        const char *Name;
        double X;
        int16_t Expected;
        bool DoubleOnly;   // a value a float file cannot hold
    };
    const Value values[] = {
        {"+1.0 is clipped to the top", 1.0, 32767, false},
        {"-1.0 is the bottom", -1.0, -32768, false},
        {"just under +1.0 rounds to 32768, clipped", 1.0 - 1.0 / (1 << 24), 32767, false},
        {"just above -1.0 rounds to the bottom", -32767.75 / 32768, -32768, false},
        {"the top step", 32767.0 / 32768, 32767, false},
        {"three quarters", 0.75, 24576, false},
        {"minus three quarters", -0.75, -24576, false},
        {"beyond +1.0", 1.5, 32767, false},
        {"beyond -1.0", -3.0, -32768, false},
        {"+infinity", inf, 32767, false},
        {"-infinity", -inf, -32768, false},
        {"NaN", nan, 0, false},
        {"NaN with the sign set", -nan, 0, false},
        {"zero", 0.0, 0, false},
        {"negative zero", -0.0, 0, false},
        {"a tiny value", 1e-30, 0, false},
        {"0.7 of a step rounds up", 0.7 / 32768, 1, false},
        {"-0.7 of a step rounds down", -0.7 / 32768, -1, false},
        {"12345.6 steps", 12345.6 / 32768, 12346, false},
        {"-12345.6 steps", -12345.6 / 32768, -12346, false},
        {"12345.4 steps", 12345.4 / 32768, 12345, false},
        {"-12345.4 steps", -12345.4 / 32768, -12345, false},
        {"-32767.4 steps", -32767.4 / 32768, -32767, false},
        {"a double just below a half step", (101.5 - 1e-7) / 32768, 101, true},
        {"a negative double just inside a half step", (-6.5 - 1e-7) / 32768, -7, true},
        {"a double just above a half step", (2000.5 + 1e-7) / 32768, 2001, true},
    };
    struct Layout {
        const char *Name;
        int BytesPerSample;
        bool Extensible;
    };
    const Layout layouts[] = {
        {"float", 4, false}, {"double", 8, false}, {"extensible float", 4, true}, {"extensible double", 8, true}};
    std::vector<double> sweep;
    for (int i = 0; i < 20011; i++)
        sweep.push_back(-1.25 + 2.5 * i / 20010.0);

    TestSession session;
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.Name);
        std::vector<double> written;
        std::vector<const Value *> rows;
        for (const Value &v : values)
            if (layout.BytesPerSample == 8 || !v.DoubleOnly) {
                written.push_back(v.X);
                rows.push_back(&v);
            }
        written.insert(written.end(), sweep.begin(), sweep.end());
        std::string path = session.Root + "/float.wav";
        WriteFile(path, FloatWave(written, layout.BytesPerSample, layout.Extensible));

        // The second method: libsndfile's doubles, through the rule.
        SF_INFO info = {};
        SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<double> asDoubles(written.size());
        ASSERT_EQ(sf_readf_double(f, asDoubles.data(), sf_count_t(written.size())), sf_count_t(written.size()));
        sf_close(f);

        uint32_t h = OpenDisk(path);
        ASSERT_NE(h, 0u);
        std::vector<int16_t> got = ReadAll(h, 1, written.size());
        EXPECT_EQ(Mmio().Close(h, 0), 0u);
        ASSERT_EQ(got.size(), written.size());
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(got[i], rows[i]->Expected) << rows[i]->Name;
        int wrong = 0;
        for (size_t i = rows.size(); i < written.size(); i++) {
            double steps = asDoubles[i] * 32768.0;
            if (steps - std::floor(steps) == 0.5)
                continue;   // a tie: either neighbour is the nearest step
            if (got[i] != SixteenBitsOf(asDoubles[i]) && wrong++ < 5)
                ADD_FAILURE() << "sample " << asDoubles[i] << " became " << got[i] << ", not "
                              << SixteenBitsOf(asDoubles[i]);
        }
        EXPECT_EQ(wrong, 0) << "sweep samples off the rule";
    }
}

TEST(MmioOpen, OggStreamsWithDamagedHeadersAreRefused)
{
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    std::string path = session.Root + "/v.ogg";
    ASSERT_TRUE(WriteSound(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 44100));
    std::string intact = ReadFile(path);
    size_t second = intact.find("OggS", 4);   // the page with the comment and setup headers
    ASSERT_NE(second, std::string::npos);
    size_t last = intact.rfind("OggS");   // the last page gives the stream's length
    ASSERT_GT(last, second);
    struct Row {
        const char *Name;
        size_t Offset;   // byte flipped; npos = none
        bool Opens;
    } rows[] = {
        {"intact", std::string::npos, true},
        {"identification header", 40, false},
        {"setup header", second + 200, false},
        {"cut inside the header pages", 0, false},
        {"last page: the length is unknown", last + 60, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::string bytes = intact;
        if (row.Offset == 0)
            bytes.resize(second + 100);
        else if (row.Offset != std::string::npos)
            bytes[row.Offset] = char(bytes[row.Offset] ^ 0x5A);
        GuardedBuffer buffer(bytes);
        uint32_t h = OpenMemory(buffer, uint32_t(bytes.size()));
        EXPECT_EQ(h != 0, row.Opens);
        if (h) {
            uint32_t channels = 0;
            uint64_t frames = 0;
            Mmio().Format(h, nullptr, &channels, &frames);
            EXPECT_LE(ReadAll(h, channels, frames).size() / 2, frames);
            Mmio().Close(h, 0);
        }
    }
}

// ---- What is refused -------------------------------------------------------------------

// A canonical PCM WAV header with the fields a test bends, then `dataBytes`
// of a quiet ramp.
std::string WaveBytes(uint16_t formatTag, uint16_t channels, uint32_t rateHz, uint16_t bits, uint32_t dataBytes)
{
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    uint16_t align = uint16_t(channels * ((bits + 7) / 8));
    std::string fmt = u16(formatTag) + u16(channels) + u32(rateHz) + u32(rateHz * align) + u16(align) + u16(bits);
    std::string data(dataBytes, '\0');
    for (uint32_t i = 0; i < dataBytes; i++)
        data[i] = char(i * 7);
    return "RIFF" + u32(4 + 8 + 16 + 8 + dataBytes) + "WAVE" + "fmt " + u32(16) + fmt + "data" + u32(dataBytes) + data;
}

struct RefusedBlockCase {
    const char *Name;
    std::string Bytes;
    uint32_t IoProc, Translate, Storage, OpenFlags;
    const char *Why;
};

TEST(MmioOpen, RefusesWhatNoAlarmSoundNeeds)
{
    ASSERT_NE(Mmio().Open, nullptr);
    const std::string good = WaveBytes(1, 1, 8000, 16, 800);
    const uint32_t W = MmioProcWave, T = MmioTranslateData, M = MmioStorageMemory, F = 0x204;
    std::string riffAvi = good;
    riffAvi.replace(8, 4, "AVI ");
    std::string rifxLittle = good;   // RIFX magic with a little-endian body: sizes read as giant
    rifxLittle.replace(0, 4, "RIFX");
    const RefusedBlockCase rows[] = {
        {"good block opens (control row)", good, W, T, M, F, ""},
        {"empty", "", W, T, M, F, "no bytes"},
        {"eleven bytes", good.substr(0, 11), W, T, M, F, "shorter than a container header"},
        {"RIFF but AVI", riffAvi, W, T, M, F, "container is not WAVE"},
        {"text", "just some text, not a sound at all", W, T, M, F, "no magic"},
        {"fLaC garbage", "fLaC" + std::string(200, 'x'), W, T, M, F, "magic without a stream"},
        {"OggS garbage", "OggS" + std::string(200, '\x01'), W, T, M, F, "magic without pages"},
        {"zero channels", WaveBytes(1, 0, 8000, 16, 800), W, T, M, F, ""},
        {"nine channels", WaveBytes(1, 9, 8000, 16, 900 * 2), W, T, M, F, "more than 8"},
        {"999 Hz", WaveBytes(1, 1, 999, 16, 800), W, T, M, F, "below 1000 Hz"},
        {"384001 Hz", WaveBytes(1, 1, 384001, 16, 800), W, T, M, F, "above 384 kHz"},
        {"no frames", WaveBytes(1, 1, 8000, 16, 0), W, T, M, F, "empty data chunk"},
        {"unknown codec", WaveBytes(0x7777, 1, 8000, 16, 800), W, T, M, F, "nothing decodes it"},
        {"RIFX with little-endian body", rifxLittle, W, T, M, F, ""},
        {"I/O procedure not WAVE", good, FourCode('A', 'V', 'I', ' '), T, M, F, ""},
        {"translation 0", good, W, 0, M, F, "only translated 16-bit frames are offered"},
        {"translation 3", good, W, 3, M, F, ""},
        {"unknown storage", good, W, T, FourCode('B', 'N', 'D', 'L'), F, ""},
        {"write flag", good, W, T, M, 0x204 | 0x1, "elements are read-only"},
        {"read-write flag", good, W, T, M, 0x2 | 0x200, ""},
        {"no read flag", good, W, T, M, 0x200, ""},
        {"exclusive sharing", good, W, T, M, 0x4 | 0x10, ""},
    };
    for (const RefusedBlockCase &row : rows) {
        SCOPED_TRACE(row.Name);
        GuardedBuffer buffer(row.Bytes.empty() ? std::string(1, '\0') : row.Bytes);
        WaveOpenInfo info = MemoryInfo(buffer.Data, uint32_t(row.Bytes.size()));
        info.IoProc = row.IoProc;
        info.Translate = row.Translate;
        info.StorageProc = row.Storage;
        uint32_t h = Mmio().Open(nullptr, &info, row.OpenFlags);
        if (row.Bytes == good && row.IoProc == W && row.Translate == T && row.Storage == M && row.OpenFlags == F) {
            EXPECT_NE(h, 0u);
        } else {
            EXPECT_EQ(h, 0u) << row.Why;
        }
        if (h)
            Mmio().Close(h, 0);
    }

    // Null block, null buffer, and a size over the cap are refused before any byte is read.
    EXPECT_EQ(Mmio().Open(nullptr, nullptr, 0x204), 0u);
    WaveOpenInfo nullBuffer = MemoryInfo(nullptr, 800);
    EXPECT_EQ(Mmio().Open(nullptr, &nullBuffer, 0x204), 0u);
    GuardedBuffer small(good);
    WaveOpenInfo overCap = MemoryInfo(small.Data, (64u << 20) + 1);
    EXPECT_EQ(Mmio().Open(nullptr, &overCap, 0x204), 0u);
}

TEST(MmioOpen, RefusesFilesThatAreNotRegularOrTooLarge)
{
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    std::string fifo = session.Root + "/fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir = session.Root + "/dir.wav";
    mkdir(dir.c_str(), 0700);
    // A sparse file just over the cap, whose first bytes are a good header.
    std::string big = session.Root + "/big.wav";
    WriteFile(big, WaveBytes(1, 1, 8000, 16, 800));
    ASSERT_EQ(truncate(big.c_str(), (64 << 20) + 1), 0);
    std::string good = session.Root + "/good.wav";
    WriteFile(good, WaveBytes(1, 1, 8000, 16, 800));

    struct Row {
        const char *Name;
        const char *Path;
        bool Opens;
    } rows[] = {
        {"regular file (control row)", good.c_str(), true},
        {"FIFO without a writer", fifo.c_str(), false},
        {"directory", dir.c_str(), false},
        {"character device", "/dev/zero", false},
        {"over 64 MiB", big.c_str(), false},
        {"missing", "/nonexistent/dir/x.wav", false},
        {"unmapped drive", "Q:\\SOUNDS\\X.WAV", false},
        {"empty name", "", false},
        {"no name", nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        WaveOpenInfo info = DiskInfo();
        int64_t startNs = MonotonicNs();
        uint32_t h = Mmio().Open(row.Path, &info, 0x204);
        EXPECT_LT(MonotonicNs() - startNs, int64_t(2000) * 1000000) << "an open never blocks";
        EXPECT_EQ(h != 0, row.Opens);
        if (h)
            Mmio().Close(h, 0);
    }
}

// A FIFO is refused without being opened: a writer blocked in its own open
// of the FIFO stays blocked, as it would be released by any reader's open.
// Named directly and through a symlink.
TEST(MmioOpen, FifoIsRefusedWithoutBeingOpened)
{
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    std::string fifo = session.Root + "/fifo.wav", link = session.Root + "/link.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string &name : {fifo, link}) {
        SCOPED_TRACE(name);
        std::atomic<int> writerOpened{0};
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);   // blocks until a reader opens
            writerOpened = 1;
            if (fd >= 0)
                close(fd);
        });
        usleep(50000);   // the writer is in its open
        WaveOpenInfo info = DiskInfo();
        EXPECT_EQ(Mmio().Open(name.c_str(), &info, 0x204), 0u);
        usleep(200000);
        EXPECT_EQ(writerOpened.load(), 0) << "the FIFO was opened by the refusal";
        // Release the writer: our own reader's open.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (reader >= 0)
            close(reader);
    }
}

TEST(MmioOpen, DosNamesAreMappedThroughTheDrives)
{
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    mkdir(session.DriveC("Media").c_str(), 0700);
    WriteFile(session.DriveC("Media/Ding.wav"), WaveBytes(1, 2, 22050, 16, 4000));
    WaveOpenInfo info = DiskInfo();
    uint32_t h = Mmio().Open("C:\\MEDIA\\DING.WAV", &info, 0x204);
    ASSERT_NE(h, 0u) << "drive C: and letter case are mapped";
    uint64_t frames = 0;
    uint32_t channels = 0;
    EXPECT_EQ(Mmio().Format(h, nullptr, &channels, &frames), 0u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(frames, 1000u);
    EXPECT_EQ(Mmio().Close(h, 0), 0u);
}

// ---- Handles -----------------------------------------------------------------------------

TEST(MmioHandle, HandlesAreDistinctAndDieWithClose)
{
    ASSERT_NE(Mmio().Open, nullptr);
    std::string bytes = WaveBytes(1, 1, 8000, 16, 800);
    GuardedBuffer buffer(bytes);
    uint32_t a = OpenMemory(buffer, uint32_t(bytes.size()));
    uint32_t b = OpenMemory(buffer, uint32_t(bytes.size()));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(Mmio().Close(a, 0), 0u);
    EXPECT_NE(Mmio().Close(a, 0), 0u) << "a closed handle is unknown";
    EXPECT_NE(Mmio().Format(a, nullptr, nullptr, nullptr), 0u);
    int16_t samples[16];
    EXPECT_EQ(Mmio().Read(a, samples, 8), 0u);
    EXPECT_NE(Mmio().Rewind(a), 0u);
    // The freed entry is reused under a new handle; the old one stays dead.
    uint32_t c = OpenMemory(buffer, uint32_t(bytes.size()));
    ASSERT_NE(c, 0u);
    EXPECT_NE(c, a);
    EXPECT_NE(Mmio().Close(a, 0), 0u);
    EXPECT_NE(Mmio().Close(0, 0), 0u);
    EXPECT_NE(Mmio().Close(0xFFFFFFFFu, 0), 0u);
    EXPECT_EQ(Mmio().Close(b, 0), 0u);
    EXPECT_EQ(Mmio().Close(c, 0), 0u);
}

TEST(MmioHandle, AFullTableRefusesAndRecovers)
{
    ASSERT_NE(Mmio().Open, nullptr);
    std::string bytes = WaveBytes(1, 1, 8000, 16, 800);
    GuardedBuffer buffer(bytes);
    std::vector<uint32_t> handles;
    for (int i = 0; i < 1000; i++) {
        uint32_t h = OpenMemory(buffer, uint32_t(bytes.size()));
        if (h == 0)
            break;
        handles.push_back(h);
    }
    ASSERT_LT(handles.size(), 1000u) << "the table has a limit";
    ASSERT_GE(handles.size(), 16u);
    EXPECT_EQ(OpenMemory(buffer, uint32_t(bytes.size())), 0u);
    EXPECT_EQ(Mmio().Close(handles.back(), 0), 0u);
    handles.pop_back();
    uint32_t again = OpenMemory(buffer, uint32_t(bytes.size()));
    EXPECT_NE(again, 0u);
    handles.push_back(again);
    for (uint32_t h : handles)
        EXPECT_EQ(Mmio().Close(h, 0), 0u);
}

TEST(MmioHandle, ElementsAreUsedFromOtherThreadsThanTheOpener)
{
    ASSERT_NE(Mmio().Open, nullptr);
    std::string bytes = WaveBytes(1, 2, 8000, 16, 8000);
    GuardedBuffer buffer(bytes);
    // Four threads each open, read to the end and close, over the same image,
    // while handles opened here are read and closed on yet another thread.
    uint32_t mine = OpenMemory(buffer, uint32_t(bytes.size()));
    ASSERT_NE(mine, 0u);
    std::vector<std::thread> threads;
    std::vector<uint32_t> framesRead(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                uint32_t h = OpenMemory(buffer, uint32_t(bytes.size()));
                if (!h)
                    return;
                int16_t period[2 * 256];
                uint32_t n, total = 0;
                while ((n = Mmio().Read(h, period, 256)) > 0)
                    total += n;
                framesRead[size_t(t)] = total;
                Mmio().Close(h, 0);
            }
        });
    }
    std::thread other([&] {
        int16_t period[2 * 100];
        uint32_t n, total = 0;
        while ((n = Mmio().Read(mine, period, 100)) > 0)
            total += n;
        EXPECT_EQ(total, 2000u);
        EXPECT_EQ(Mmio().Close(mine, 0), 0u);
    });
    for (std::thread &t : threads)
        t.join();
    other.join();
    for (uint32_t n : framesRead)
        EXPECT_EQ(n, 2000u);
}

// ---- The shared corpus of real wave files -------------------------------------------------

struct CorpusRow {
    std::string Path, Category, Format, Bytes, Libsndfile;
};

std::vector<CorpusRow> CorpusRows()
{
    std::vector<CorpusRow> rows;
    std::ifstream f(WavPath("index.tsv"));
    std::string line;
    std::getline(f, line);   // column names
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        std::stringstream s(line);
        std::string col;
        while (std::getline(s, col, '\t'))
            cols.push_back(col);
        if (cols.size() >= 8)
            rows.push_back({cols[0], cols[1], cols[3], cols[5], cols[7]});
    }
    return rows;
}

// Truth value: the format column ("PCM 16-bit 20ch 44100 Hz") names more
// channels or a rate outside what the library takes for an alarm sound.
bool OutsideAlarmLimits(const std::string &format)
{
    unsigned channels = 0, rateHz = 0;
    std::stringstream s(format);
    std::string word;
    while (s >> word) {
        if (word.size() > 2 && word.compare(word.size() - 2, 2, "ch") == 0)
            channels = unsigned(atoi(word.c_str()));
        if (word == "Hz")
            break;
        rateHz = unsigned(atoi(word.c_str()));
    }
    return channels > 8 || (rateHz != 0 && (rateHz < 1000 || rateHz > 384000));
}

// "opens, N frames" gives N for both; "opens, N of M frames" gives reported
// M and readable N; anything else leaves both 0.
void ExpectedFrames(const std::string &verdict, uint64_t *reported, uint64_t *readable)
{
    *reported = *readable = 0;
    unsigned long long n = 0, m = 0;
    if (sscanf(verdict.c_str(), "opens, %llu of %llu frames", &n, &m) == 2) {
        *readable = n;
        *reported = m;
    } else if (sscanf(verdict.c_str(), "opens, %llu frames", &n) == 1) {
        *readable = *reported = n;
    }
}

TEST(MmioCorpus, RealWaveFilesOpenPlayOrAreRefusedAsIndexed)
{
    if (std::string why = CorpusMissing(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NE(Mmio().Open, nullptr);
    std::vector<CorpusRow> rows = CorpusRows();
    ASSERT_GT(rows.size(), 150u) << "the corpus index is readable at " << WavPath("index.tsv");
    std::map<std::string, int> opened;
    for (const CorpusRow &row : rows) {
        SCOPED_TRACE(row.Path + " [" + row.Libsndfile + "]");
        uint64_t reported, readable;
        ExpectedFrames(row.Libsndfile, &reported, &readable);
        bool refusedHere = OutsideAlarmLimits(row.Format);
        bool mustOpen = reported > 0 && !refusedHere && row.Category != "malformed" && row.Category != "not-wav";
        bool mayOpen = reported > 0 && !refusedHere && row.Category != "not-wav";
        std::string bytes = ReadFile(WavPath(row.Path));
        ASSERT_EQ(std::to_string(bytes.size()), row.Bytes);
        GuardedBuffer buffer(bytes.empty() ? std::string(1, '\0') : bytes);

        for (int fromDisk = 0; fromDisk < 2; fromDisk++) {
            SCOPED_TRACE(fromDisk ? "DOS " : "MEM ");
            int64_t startNs = MonotonicNs();
            uint32_t h = fromDisk ? OpenDisk(WavPath(row.Path)) : OpenMemory(buffer, uint32_t(bytes.size()));
            EXPECT_LT(MonotonicNs() - startNs, int64_t(1000) * 1000000) << "opening or refusing is quick";
            if (mustOpen) {
                EXPECT_NE(h, 0u);
            }
            if (!mayOpen) {
                EXPECT_EQ(h, 0u);
            }
            if (h == 0)
                continue;
            opened[row.Category]++;
            uint32_t channels = 0;
            uint64_t frames = 0;
            ASSERT_EQ(Mmio().Format(h, nullptr, &channels, &frames), 0u);
            EXPECT_EQ(frames, reported);
            std::vector<int16_t> all = ReadAll(h, channels, frames);
            if (row.Category == "damaged" || row.Category == "malformed") {
                EXPECT_LE(all.size() / channels, frames) << "plays what is there, no more";
            } else {
                EXPECT_EQ(all.size() / channels, readable);
            }
            EXPECT_EQ(Mmio().Close(h, 0), 0u);
        }
    }
    EXPECT_GT(opened["valid"], 100);
    EXPECT_GT(opened["valid-layout"], 100);
}

} // namespace

// Every well-formed file of the corpus that sox decodes plays at its own
// level: frames and peak within one 16-bit step of sox's decoding, float and
// double files included, plain and extensible. Block codecs (ADPCM, GSM) may
// end differently: libsndfile decodes the last block whole, sox stops at the
// data's end; the frames both decode must agree.
TEST(MmioCorpus, WellFormedFilesMatchAnotherDecoder)
{
    if (std::string why = CorpusMissing(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NE(Mmio().Open, nullptr);
    TestSession session;
    int compared = 0, floats = 0;
    for (const CorpusRow &row : CorpusRows()) {
        if (row.Category != "valid" && row.Category != "valid-layout" && row.Category != "valid-codec")
            continue;
        uint32_t h = OpenDisk(WavPath(row.Path));
        if (h == 0)
            continue;
        SCOPED_TRACE(row.Path + " [" + row.Format + "]");
        uint32_t channels = 0;
        uint64_t frames = 0;
        ASSERT_EQ(Mmio().Format(h, nullptr, &channels, &frames), 0u);
        std::vector<int16_t> got = ReadAll(h, channels, frames);
        Mmio().Close(h, 0);
        SoxSound sox = DecodeWithSox(WavPath(row.Path), session.Root, "wav");
        if (!sox.Ok || sox.Samples.empty())
            continue;   // a layout or codec sox does not take (MP3 in WAV, odd extensions)
        bool blockCodec = row.Format.find("ADPCM") != std::string::npos || row.Format.find("GSM") != std::string::npos;
        if (!blockCodec) {
            EXPECT_EQ(got.size(), sox.Samples.size());
            EXPECT_NEAR(Peak(got), Peak(sox.Samples), 1);
        }
        size_t common = std::min(got.size(), sox.Samples.size());
        EXPECT_GE(common, sox.Samples.size() * 9 / 10);
        std::vector<int16_t> mine(got.begin(), got.begin() + common),
            theirs(sox.Samples.begin(), sox.Samples.begin() + common);
        EXPECT_LE(WorstDifference(mine, theirs), 1);
        compared++;
        floats += row.Format.find("IEEE-float") != std::string::npos;
    }
    EXPECT_GT(compared, 100);
    EXPECT_GE(floats, 20) << "the float and double files, plain and extensible";
}
