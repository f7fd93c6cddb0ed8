// SPDX-License-Identifier: MIT
// The media control library as the service drives it: libMDM.so and
// libMMIO.so loaded through the host loader, elements opened from WAV files
// written here with libsndfile, and the wav: output as the ear. Covers the
// open/set/play/close round trip and the volume in the samples, the WAV
// conversions, play timing with stop and close from other threads, load,
// rejected input, and the device passing between users and processes.
#include "platform/kernel/kernel.h"
#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"
#include "tests/pulse_server.h"
#include "tests/sox_decode.h"
#include "tests/support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

struct Libraries {
    MciSendCommandProc Send;
    MmioOpenProc Open;
    MmioCloseProc Close;
    const char *(*ErrorText)(uint32_t);
};

Libraries LoadLibraries()
{
    Libraries l = {};
    char failName[260];
    uint32_t mdm = 0, mmio = 0;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != HostOk ||
        ModuleQueryProc(mdm, "mciSendCommand", reinterpret_cast<void **>(&l.Send)) != HostOk ||
        ModuleQueryProc(mdm, "MdmErrorText", reinterpret_cast<void **>(&l.ErrorText)) != HostOk ||
        ModuleLoad(failName, sizeof failName, "MMIO", &mmio) != HostOk ||
        ModuleQueryProc(mmio, "mmioOpen", reinterpret_cast<void **>(&l.Open)) != HostOk ||
        ModuleQueryProc(mmio, "mmioClose", reinterpret_cast<void **>(&l.Close)) != HostOk)
        return Libraries{};
    return l;
}

struct Sound {
    uint32_t RateHz = 0, Channels = 0;
    std::vector<int16_t> Samples;
    size_t Frames() const { return Channels ? Samples.size() / Channels : 0; }
};

void WriteWav(const std::string &path, const Sound &s)
{
    SF_INFO info = {};
    info.samplerate = int(s.RateHz);
    info.channels = int(s.Channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_short(f, s.Samples.data(), sf_count_t(s.Frames()));
    sf_close(f);
}

Sound ReadWav(const std::string &path)
{
    Sound s;
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return s;
    s.RateHz = uint32_t(info.samplerate);
    s.Channels = uint32_t(info.channels);
    s.Samples.resize(size_t(info.frames) * info.channels);
    sf_readf_short(f, s.Samples.data(), info.frames);
    sf_close(f);
    return s;
}

// A sound whose every sample differs from its neighbours, so a lost, doubled
// or misplaced frame shows.
Sound Pattern(uint32_t rateHz, uint32_t channels, uint32_t frames)
{
    Sound s{rateHz, channels, {}};
    for (uint32_t f = 0; f < frames; f++)
        for (uint32_t c = 0; c < channels; c++)
            s.Samples.push_back(int16_t(int32_t((f * 37 + c * 1111) % 30000) - 15000));
    return s;
}

Sound Constant(uint32_t rateHz, const std::vector<int16_t> &frame, uint32_t frames)
{
    Sound s{rateHz, uint32_t(frame.size()), {}};
    for (uint32_t f = 0; f < frames; f++)
        s.Samples.insert(s.Samples.end(), frame.begin(), frame.end());
    return s;
}

int64_t ElapsedMs(int64_t startNs) { return (MonotonicNs() - startNs) / 1000000; }

class MdmTest : public ::testing::Test {
protected:
    TestSession Session;
    Libraries Lib = LoadLibraries();
    std::vector<uint32_t> Elements;

    void SetUp() override
    {
        ASSERT_NE(Lib.Send, nullptr);
        ASSERT_NE(Lib.Open, nullptr);
    }
    void TearDown() override
    {
        for (uint32_t e : Elements)
            Lib.Close(e, 0);
    }

    std::string Path(const std::string &name) const { return Session.Root + "/" + name; }

    uint32_t Element(const std::string &path)
    {
        WaveOpenInfo info = {};
        info.IoProc = MmioProcWave;
        info.Translate = MmioTranslateData;
        info.StorageProc = MmioStorageFile;
        uint32_t e = Lib.Open(path.c_str(), &info, MmioRead | MmioDenyNone);
        if (e != 0)
            Elements.push_back(e);
        return e;
    }
    uint32_t Element(const std::string &name, const Sound &s)
    {
        WriteWav(Path(name), s);
        return Element(Path(name));
    }

    // The open of the playback engine: 0 and the id, or the error.
    uint32_t Open(uint32_t element, uint16_t *id, uint32_t callback = 0,
                  uint32_t flags = MciOpenTypeId | MciOpenShareable | MciOpenMmioHandle | MciReadOnly | MciWait)
    {
        MciOpenBlock block = {callback, 0, 0, MciDeviceTypeWaveAudio, element, 0};
        uint32_t rc = Lib.Send(0, MciOpen, flags, &block, 0);
        *id = block.DeviceId;
        return rc;
    }
    uint32_t SetVolume(uint16_t id, uint32_t level, uint32_t channel = 0)
    {
        MciSetBlock block = {};
        block.Level = level;
        block.AudioChannel = channel;
        return Lib.Send(id, MciSet, MciSetAudio | MciSetVolume | MciWait, &block, 0);
    }
    uint32_t Play(uint16_t id, uint32_t fromMs = 0)
    {
        MciPlayBlock block = {0, fromMs};
        return Lib.Send(id, MciPlay, MciFrom | MciWait, &block, 0);
    }
    uint32_t Simple(uint16_t id, uint16_t command)
    {
        MciGenericBlock block = {0};
        return Lib.Send(id, command, MciWait, &block, 0);
    }
    uint32_t Load(uint16_t id, uint32_t element)
    {
        MciLoadBlock block = {0, element};
        return Lib.Send(id, MciLoad, MciLoadMmioHandle | MciReadOnly | MciWait, &block, 0);
    }
};

// ---- Round trip and what is heard ----------------------------------------------------------

TEST_F(MdmTest, RoundTripWritesTheElementScaledByTheVolume)
{
    struct Case {
        const char *Name;
        uint32_t Level, Channel;
        uint32_t LeftPercent, RightPercent;
        const char *Why;
    } cases[] = {
        {"full", 100, 0, 100, 100, "frames pass unchanged"},
        {"half", 50, 0, 50, 50, "every channel scaled"},
        {"odd", 33, 0, 33, 33, "scaling truncates toward zero"},
        {"silent", 0, 0, 0, 0, "volume 0 writes zeros, still at real-time pace"},
        {"over", 250, 0, 100, 100, "above 100 plays at full scale"},
        {"right only", 40, 2, 100, 40, "channel 2 is the right channel alone"},
    };
    Sound sound = Pattern(8000, 2, 800);   // 100 ms
    uint32_t element = Element("pattern.wav", sound);
    ASSERT_NE(element, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string out = Path(std::string("out-") + c.Name + ".wav");
        setenv("TOLV_AUDIO", ("wav:" + out).c_str(), 1);
        uint16_t id = 0;
        ASSERT_EQ(Open(element, &id), 0u);
        EXPECT_NE(id, 0);
        ASSERT_EQ(SetVolume(id, c.Level, c.Channel), 0u);
        int64_t start = MonotonicNs();
        EXPECT_EQ(Play(id), 0u);
        int64_t ms = ElapsedMs(start);
        EXPECT_GE(ms, 85);
        EXPECT_LE(ms, 1000);
        EXPECT_EQ(Simple(id, MciClose), 0u);

        Sound heard = ReadWav(out);
        ASSERT_EQ(heard.RateHz, 8000u);
        ASSERT_EQ(heard.Channels, 2u);
        ASSERT_EQ(heard.Frames(), sound.Frames());
        uint32_t wrong = 0;
        for (size_t i = 0; i < sound.Samples.size(); i++) {
            uint32_t percent = i % 2 == 0 ? c.LeftPercent : c.RightPercent;
            if (heard.Samples[i] != int16_t(int32_t(sound.Samples[i]) * int32_t(percent) / 100))
                wrong++;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(MdmTest, WavOutputAppendsAndConvertsToTheFilesFormat)
{
    struct Case {
        const char *Name;
        Sound Existing;                 // frames already in the output file
        Sound Element;
        std::vector<int16_t> Expected;  // what the appended frames must be (first ones checked)
        size_t ExpectedFrames;
        const char *Why;
    };
    Sound ramp8k{8000, 1, {}}, ramp16k{16000, 1, {}};
    for (int i = 0; i < 400; i++)
        ramp8k.Samples.push_back(int16_t(i * 10));
    for (int i = 0; i < 800; i++)
        ramp16k.Samples.push_back(int16_t(i * 10));
    std::vector<int16_t> upRamp, downRamp;
    for (int k = 0; k < 799; k++)
        upRamp.push_back(int16_t(k * 5));
    for (int k = 0; k < 400; k++)
        downRamp.push_back(int16_t(k * 20));
    Case cases[] = {
        {"same format", Constant(8000, {1, 2}, 5), Constant(8000, {100, -100}, 400),
         std::vector<int16_t>(800, 0), 400, "appended after the frames already there"},
        {"stereo into mono", Constant(8000, {7}, 5), Constant(8000, {1000, 3000}, 400),
         std::vector<int16_t>(400, 2000), 400, "channels are averaged"},
        {"mono into stereo", Constant(8000, {7, 7}, 5), Constant(8000, {-1234}, 400),
         std::vector<int16_t>(800, -1234), 400, "the one channel feeds both"},
        {"upsampled", Constant(16000, {7}, 5), ramp8k, upRamp, 799,
         "twice the rate: every second frame is interpolated between two"},
        {"downsampled", Constant(8000, {7}, 5), ramp16k, downRamp, 400, "half the rate: every second frame"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string out = Path(std::string("append-") + c.Name + ".wav");
        WriteWav(out, c.Existing);
        setenv("TOLV_AUDIO", ("wav:" + out).c_str(), 1);
        uint32_t element = Element(std::string("element-") + c.Name + ".wav", c.Element);
        ASSERT_NE(element, 0u);
        uint16_t id = 0;
        ASSERT_EQ(Open(element, &id), 0u);
        EXPECT_EQ(Play(id), 0u);
        EXPECT_EQ(Simple(id, MciClose), 0u);

        Sound heard = ReadWav(out);
        ASSERT_EQ(heard.RateHz, c.Existing.RateHz);
        ASSERT_EQ(heard.Channels, c.Existing.Channels);
        ASSERT_EQ(heard.Frames(), c.Existing.Frames() + c.ExpectedFrames);
        EXPECT_TRUE(std::equal(c.Existing.Samples.begin(), c.Existing.Samples.end(), heard.Samples.begin()));
        std::vector<int16_t> appended(heard.Samples.begin() + long(c.Existing.Samples.size()), heard.Samples.end());
        if (std::string(c.Name) == "same format")
            c.Expected = c.Element.Samples;
        appended.resize(c.Expected.size());
        EXPECT_EQ(appended, c.Expected);
    }
}

// The ear may listen while the play goes on: the file is a valid WAV
// holding what has sounded so far, at real-time pace.
TEST_F(MdmTest, WavOutputGrowsAtRealTimePace)
{
    std::string out = Path("growing.wav");
    setenv("TOLV_AUDIO", ("wav:" + out).c_str(), 1);
    uint32_t element = Element("second.wav", Pattern(8000, 1, 8000));   // 1 s
    uint16_t id = 0;
    ASSERT_EQ(Open(element, &id), 0u);
    std::thread player([&] { EXPECT_EQ(Play(id), 0u); });
    usleep(400000);
    size_t midway = ReadWav(out).Frames();
    player.join();
    EXPECT_GE(midway, 8000u * 150 / 1000);   // 400 ms have passed; allow a slow start
    EXPECT_LE(midway, 8000u * 450 / 1000);   // never ahead of the clock
    EXPECT_EQ(ReadWav(out).Frames(), 8000u);
    EXPECT_EQ(Simple(id, MciClose), 0u);
}

TEST_F(MdmTest, WavOutputRefusesWhatItCannotAppendTo)
{
    uint32_t element = Element("short.wav", Pattern(8000, 1, 80));
    ASSERT_NE(element, 0u);
    std::string garbage = Path("garbage.wav"), dir = Path("adir");
    WriteFile(garbage, "this is not a wave file at all, not even close");
    mkdir(dir.c_str(), 0700);
    for (const std::string &target : {garbage, dir, Path("missing-dir/x.wav")}) {
        SCOPED_TRACE(target);
        setenv("TOLV_AUDIO", ("wav:" + target).c_str(), 1);
        uint16_t id = 99;
        EXPECT_EQ(Open(element, &id), uint32_t(MdmErrorOutput));
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(ReadFile(garbage), "this is not a wave file at all, not even close");
}

// Files from elsewhere, in the encodings and layouts MMIO decodes: what is
// heard is what another decoder (sox) makes of them, within a 16-bit step.
TEST_F(MdmTest, CorpusFilesPlayFrameForFrame)
{
    if (std::string why = CorpusMissing(); !why.empty())
        GTEST_SKIP() << why;
    const char *names[] = {
        "wavefile__mono_pcm_16_44100.wav",          "wavefile__stereo_pcm_8_44100.wav",
        "wavefile__tri_pcm_24_44100.wav",           "wavefile__stereo_float_32_44100.wav",
        "wavefile__extensible_tri_float_64_44100.wav", "wavefile__extensible_stereo_pcm_32_44100.wav",
        "fuzzing-corpus__32bit.wav",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string source = WavPath(std::string("valid/") + name), out = Path(std::string("heard-") + name);
        SF_INFO info = {};
        SNDFILE *f = sf_open(source.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        SoxSound expected = DecodeWithSox(source, Session.Root, "wav");
        ASSERT_TRUE(expected.Ok) << expected.Error;

        setenv("TOLV_AUDIO", ("wav:" + out).c_str(), 1);
        uint32_t element = Element(source);
        ASSERT_NE(element, 0u);
        uint16_t id = 0;
        ASSERT_EQ(Open(element, &id), 0u);
        ASSERT_EQ(SetVolume(id, 100), 0u);
        EXPECT_EQ(Play(id), 0u);
        EXPECT_EQ(Simple(id, MciClose), 0u);
        Sound heard = ReadWav(out);
        EXPECT_EQ(heard.RateHz, uint32_t(info.samplerate));
        EXPECT_EQ(heard.Channels, uint32_t(info.channels));
        EXPECT_EQ(heard.Samples.size(), expected.Samples.size());
        EXPECT_LE(WorstDifference(heard.Samples, expected.Samples), 1) << "within a step of sox's decoding";
        EXPECT_NEAR(Peak(heard.Samples), Peak(expected.Samples), 1) << "at the file's own level";
    }
}

// ---- Timing, stop and close ------------------------------------------------------------------

TEST_F(MdmTest, PlayLastsTheElementAndStopOrCloseEndsItAtOnce)
{
    struct Case {
        const char *Name;
        const char *Audio;
        uint16_t Command;   // 0: let it play to its end
    } cases[] = {
        {"null to its end", "null", 0},
        {"alsa to its end", "alsa:null", 0},
        {"null stopped", "null", MciStop},
        {"null closed", "null", MciClose},
        {"alsa stopped", "alsa:null", MciStop},
        {"alsa closed", "alsa:null", MciClose},
    };
    uint32_t shortElement = Element("300ms.wav", Pattern(22050, 2, 6615));
    uint32_t longElement = Element("3s.wav", Pattern(22050, 2, 66150));
    ASSERT_NE(shortElement, 0u);
    ASSERT_NE(longElement, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        setenv("TOLV_AUDIO", c.Audio, 1);
        uint16_t id = 0;
        ASSERT_EQ(Open(c.Command ? longElement : shortElement, &id), 0u);
        ASSERT_EQ(SetVolume(id, 70), 0u);
        std::atomic<int64_t> commandNs{0};
        std::thread other;
        if (c.Command)
            other = std::thread([&] {
                usleep(200000);
                commandNs = MonotonicNs();
                EXPECT_EQ(Simple(id, c.Command), 0u);
            });
        int64_t start = MonotonicNs();
        EXPECT_EQ(Play(id), 0u);
        int64_t endNs = MonotonicNs();
        if (other.joinable())
            other.join();
        int64_t ms = (endNs - start) / 1000000;
        if (c.Command) {
            EXPECT_GE(ms, 180);
            EXPECT_LT((endNs - commandNs.load()) / 1000000, 150);
        } else {
            EXPECT_GE(ms, 270);
            EXPECT_LE(ms, 1500);
        }
        uint32_t closed = Simple(id, MciClose);
        EXPECT_EQ(closed, c.Command == MciClose ? uint32_t(MdmErrorInvalidDeviceId) : 0u);
    }
}

// Without the wait flag a play runs on by itself; stop and close still end it.
TEST_F(MdmTest, PlayWithoutWaitReturnsAtOnceAndStillStops)
{
    uint32_t element = Element("async.wav", Pattern(8000, 1, 24000));   // 3 s
    for (uint16_t command : {uint16_t(MciStop), uint16_t(MciClose)}) {
        SCOPED_TRACE(command);
        uint16_t id = 0;
        ASSERT_EQ(Open(element, &id), 0u);
        MciPlayBlock block = {0, 0};
        int64_t start = MonotonicNs();
        EXPECT_EQ(Lib.Send(id, MciPlay, MciFrom, &block, 0), 0u);
        EXPECT_LT(ElapsedMs(start), 150);
        // A second play replaces the first rather than running beside it.
        EXPECT_EQ(Lib.Send(id, MciPlay, 0, nullptr, 0), 0u);
        usleep(100000);
        start = MonotonicNs();
        EXPECT_EQ(Simple(id, command), 0u);
        EXPECT_LT(ElapsedMs(start), 150);
        if (command == MciStop) {
            EXPECT_EQ(Simple(id, MciClose), 0u);
        }
    }
}

// The player thread of the service has a 48 KiB stack; ALSA and libsndfile
// must not run on it.
TEST_F(MdmTest, PlaysFromASmallStackThread)
{
    static Libraries lib;
    static uint32_t element;
    static std::atomic<uint32_t> result;
    lib = Lib;
    element = Element("small-stack.wav", Pattern(44100, 2, 4410));
    ASSERT_NE(element, 0u);
    for (const char *audio : {"alsa:null", "wav:small-stack-out.wav"}) {
        SCOPED_TRACE(audio);
        std::string setting = audio;
        if (setting.rfind("wav:", 0) == 0)
            setting = "wav:" + Path(setting.substr(4));
        setenv("TOLV_AUDIO", setting.c_str(), 1);
        result = 99;
        uint32_t thread = 0;
        ASSERT_EQ(ThreadCreate(
                      &thread,
                      [] {
                          MciOpenBlock open = {0, 0, 0, MciDeviceTypeWaveAudio, element, 0};
                          uint32_t rc = lib.Send(0, MciOpen, 0xF002, &open, 0);
                          MciSetBlock set = {};
                          set.Level = 80;
                          MciPlayBlock play = {0, 0};
                          MciGenericBlock close = {0};
                          if (rc == 0)
                              rc = lib.Send(open.DeviceId, MciSet, 0x81002, &set, 0);
                          if (rc == 0)
                              rc = lib.Send(open.DeviceId, MciPlay, 0x6, &play, 0);
                          if (rc == 0)
                              rc = lib.Send(open.DeviceId, MciClose, 0x2, &close, 0);
                          result = rc;
                          ThreadEnd(0);
                      },
                      49152),
                  HostOk);
        ASSERT_EQ(ThreadWaitEnd(thread, 10000), HostOk);
        EXPECT_EQ(result.load(), 0u);
    }
    EXPECT_EQ(ReadWav(Path("small-stack-out.wav")).Frames(), 4410u);
}

TEST_F(MdmTest, PlayFromAPositionAndLoadSwapsTheElement)
{
    std::string out = Path("load.wav");
    setenv("TOLV_AUDIO", ("wav:" + out).c_str(), 1);
    uint32_t first = Element("first.wav", Constant(8000, {1000}, 8000));   // 1 s
    Sound second = Pattern(8000, 1, 400);
    uint32_t secondElement = Element("second.wav", second);
    ASSERT_NE(first, 0u);
    ASSERT_NE(secondElement, 0u);
    uint16_t id = 0;
    ASSERT_EQ(Open(first, &id), 0u);
    EXPECT_EQ(Play(id, 950), 0u);   // the last 50 ms
    EXPECT_EQ(ReadWav(out).Frames(), 400u);
    ASSERT_EQ(Load(id, secondElement), 0u);
    EXPECT_EQ(Play(id), 0u);
    EXPECT_EQ(Play(id, 25), 0u);    // from 25 ms: frame 200 on
    EXPECT_EQ(Simple(id, MciClose), 0u);

    Sound heard = ReadWav(out);
    ASSERT_EQ(heard.Frames(), 400u + 400u + 200u);
    EXPECT_TRUE(std::all_of(heard.Samples.begin(), heard.Samples.begin() + 400, [](int16_t s) { return s == 1000; }));
    EXPECT_TRUE(std::equal(second.Samples.begin(), second.Samples.end(), heard.Samples.begin() + 400));
    EXPECT_TRUE(std::equal(second.Samples.begin() + 200, second.Samples.end(), heard.Samples.begin() + 800));
}

TEST_F(MdmTest, LoadDuringAPlayEndsThatPlay)
{
    uint32_t longElement = Element("long.wav", Pattern(8000, 1, 24000));
    uint32_t other = Element("other.wav", Pattern(8000, 1, 80));
    uint16_t id = 0;
    ASSERT_EQ(Open(longElement, &id), 0u);
    std::thread loader([&] {
        usleep(150000);
        EXPECT_EQ(Load(id, other), 0u);
    });
    int64_t start = MonotonicNs();
    EXPECT_EQ(Play(id), 0u);
    loader.join();
    EXPECT_LT(ElapsedMs(start), 1500);
    EXPECT_EQ(Simple(id, MciClose), 0u);
}

// ---- Rejected input ---------------------------------------------------------------------------

TEST_F(MdmTest, BadIdsBlocksFlagsAndElementsGiveErrors)
{
    uint32_t element = Element("valid.wav", Pattern(8000, 1, 80));
    ASSERT_NE(element, 0u);
    uint32_t closedElement = Element("closed.wav", Pattern(8000, 1, 80));
    Lib.Close(closedElement, 0);
    Elements.pop_back();
    uint16_t id = 0, staleId = 0;
    ASSERT_EQ(Open(element, &staleId), 0u);
    ASSERT_EQ(Simple(staleId, MciClose), 0u);
    ASSERT_EQ(Open(element, &id), 0u);
    ASSERT_NE(id, staleId);
    uint16_t bare = 0;
    ASSERT_EQ(Open(0, &bare, 0, MciOpenTypeId | MciOpenShareable | MciWait), 0u);   // no element yet

    void *unmapped = reinterpret_cast<void *>(uintptr_t(16));
    MciOpenBlock open = {0, 0, 0, MciDeviceTypeWaveAudio, element, 0};
    MciOpenBlock badType = {0, 0, 0, 5, element, 0};
    MciOpenBlock badElement = {0, 0, 0, MciDeviceTypeWaveAudio, 0x12345, 0};
    MciOpenBlock closed = {0, 0, 0, MciDeviceTypeWaveAudio, closedElement, 0};
    MciLoadBlock load = {0, element}, loadBad = {0, 0};
    MciSetBlock set = {}, setChannel = {};
    setChannel.AudioChannel = 9;
    MciPlayBlock play = {0, 0}, playPast = {0, 10001};
    MciGenericBlock generic = {0};
    const uint32_t openFlags = 0xF002, loadFlags = 0xC002, setFlags = 0x81002;
    struct Case {
        const char *Name;
        uint16_t Device, Command;
        uint32_t Flags;
        void *Block;
        uint32_t Expected;
    } cases[] = {
        {"open with a device id", id, MciOpen, openFlags, &open, MdmErrorInvalidDeviceId},
        {"open null block", 0, MciOpen, openFlags, nullptr, MdmErrorInvalidBlock},
        {"open unmapped block", 0, MciOpen, openFlags, unmapped, MdmErrorInvalidBlock},
        {"open without type id", 0, MciOpen, 0xE002, &open, MdmErrorBadFlags},
        {"open asking for notify", 0, MciOpen, openFlags | 0x1, &open, MdmErrorBadFlags},
        {"open unknown flag", 0, MciOpen, openFlags | 0x100000, &open, MdmErrorBadFlags},
        {"open other device type", 0, MciOpen, openFlags, &badType, MdmErrorDeviceType},
        {"open unknown element", 0, MciOpen, openFlags, &badElement, MdmErrorInvalidElement},
        {"open closed element", 0, MciOpen, openFlags, &closed, MdmErrorInvalidElement},
        {"close id 0", 0, MciClose, MciWait, &generic, MdmErrorInvalidDeviceId},
        {"close stale id", staleId, MciClose, MciWait, &generic, MdmErrorInvalidDeviceId},
        {"close never opened", 0xFFFF, MciClose, MciWait, &generic, MdmErrorInvalidDeviceId},
        {"close unmapped block", id, MciClose, MciWait, unmapped, MdmErrorInvalidBlock},
        {"close bad flag", id, MciClose, MciWait | MciFrom, &generic, MdmErrorBadFlags},
        {"stop stale id", staleId, MciStop, MciWait, &generic, MdmErrorInvalidDeviceId},
        {"stop bad flag", id, MciStop, 0x1002, &generic, MdmErrorBadFlags},
        {"play stale id", staleId, MciPlay, 0x6, &play, MdmErrorInvalidDeviceId},
        {"play null block with from", id, MciPlay, 0x6, nullptr, MdmErrorInvalidBlock},
        {"play past the end", id, MciPlay, 0x6, &playPast, MdmErrorOutOfRange},
        {"play bad flag", id, MciPlay, 0x8006, &play, MdmErrorBadFlags},
        {"play without element", bare, MciPlay, 0x6, &play, MdmErrorNoElement},
        {"set stale id", staleId, MciSet, setFlags, &set, MdmErrorInvalidDeviceId},
        {"set null block", id, MciSet, setFlags, nullptr, MdmErrorInvalidBlock},
        {"set unmapped block", id, MciSet, setFlags, unmapped, MdmErrorInvalidBlock},
        {"set without volume flag", id, MciSet, 0x80002, &set, MdmErrorBadFlags},
        {"set channel 9", id, MciSet, setFlags, &setChannel, MdmErrorOutOfRange},
        {"load stale id", staleId, MciLoad, loadFlags, &load, MdmErrorInvalidDeviceId},
        {"load null block", id, MciLoad, loadFlags, nullptr, MdmErrorInvalidBlock},
        {"load without handle flag", id, MciLoad, 0x8002, &load, MdmErrorBadFlags},
        {"load element 0", id, MciLoad, loadFlags, &loadBad, MdmErrorInvalidElement},
        {"unknown command", id, 99, MciWait, &generic, MdmErrorUnknownCommand},
        {"command 0", id, 0, MciWait, &generic, MdmErrorUnknownCommand},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Lib.Send(c.Device, c.Command, c.Flags, c.Block, 0), c.Expected);
    }
    // A refused open hands back no device id, and the good device still works.
    MciOpenBlock refused = {0, 77, 0, 5, element, 0};
    EXPECT_EQ(Lib.Send(0, MciOpen, openFlags, &refused, 0), uint32_t(MdmErrorDeviceType));
    EXPECT_EQ(refused.DeviceId, 77);
    MciLoadBlock reload = {0, element};
    EXPECT_EQ(Lib.Send(bare, MciLoad, loadFlags, &reload, 0), 0u);
    EXPECT_EQ(Play(bare), 0u);
    EXPECT_EQ(Simple(bare, MciClose), 0u);
    EXPECT_EQ(Simple(id, MciClose), 0u);

    for (const std::string &audio : {std::string("pulseaudio"), std::string("null:x"), std::string("wav:"), std::string("oss:dsp"),
                                     "alsa:" + std::string(300, 'x')}) {
        SCOPED_TRACE(audio);
        setenv("TOLV_AUDIO", audio.c_str(), 1);
        uint16_t none = 0;
        EXPECT_EQ(Open(element, &none), uint32_t(MdmErrorOutputSetting));
        EXPECT_EQ(none, 0);
    }
    EXPECT_STREQ(Lib.ErrorText(MdmErrorDeviceLost), "device taken by another user");
    EXPECT_STREQ(Lib.ErrorText(1), "unknown error");
}

// ---- Device sharing ---------------------------------------------------------------------------

// A window of this thread that collects what is posted to it.
struct NoticeWindow {
    uint32_t Anchor = 0, Queue = 0, Handle = 0;

    NoticeWindow()
    {
        Anchor = WindowInitialize(0);
        Queue = WindowQueueCreate(Anchor, 0);
        WindowClassRegister(WindowQueryAnchor(WindowDesktop), "MdmNoticeWnd",
                            [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint32_t { return 1; }, 0, 8);
        Handle = WindowCreate(WindowObjectRoot, "MdmNoticeWnd", "", WindowStyleVisible, 0, 0, 0, 0, WindowObjectRoot,
                              WindowPlaceTop, 1, nullptr, nullptr);
    }
    ~NoticeWindow()
    {
        WindowDestroy(Handle);
        WindowQueueDestroy(Queue);
        WindowTerminate(Anchor);
    }
    // Every message queued so far (a marker posted last bounds the wait).
    std::vector<QueueMessage> Drain()
    {
        std::vector<QueueMessage> got;
        WindowPostMessage(Handle, MessageUser + 77, 0, 0);
        QueueMessage m;
        while (WindowGetMessage(Anchor, &m, 0, 0, 0) && m.Message != MessageUser + 77)
            got.push_back(m);
        return got;
    }
};

uint32_t CountNotices(const std::vector<QueueMessage> &messages)
{
    uint32_t n = 0;
    for (const QueueMessage &m : messages)
        if (m.Message == MciNotifyPassing && (m.Param2 & 0xFFFF) == MciLosingUse)
            n++;
    return n;
}

// The output is opened at the open, so an output that cannot be opened fails
// the open with its error, and takes the device from nobody: the user that
// holds it hears of nothing and plays on. A load in another format opens the
// output afresh and fails in the same way.
TEST_F(MdmTest, OutputThatCannotOpenFailsTheOpenAndTakesNothing)
{
    NoticeWindow window;
    uint32_t element = Element("alsa-fail.wav", Pattern(8000, 1, 80));
    uint16_t holder = 0;
    ASSERT_EQ(Open(element, &holder, window.Handle), 0u);   // TOLV_AUDIO=null
    for (const char *audio : {"alsa:no_such_pcm_here", "wav:/nonexistent-dir/x.wav"}) {
        SCOPED_TRACE(audio);
        setenv("TOLV_AUDIO", audio, 1);
        uint16_t id = 99;
        EXPECT_EQ(Open(element, &id), uint32_t(MdmErrorOutput));
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(CountNotices(window.Drain()), 0u);
    EXPECT_EQ(Play(holder), 0u);   // still its device

    // Without an element the open touches no output; the load then fails.
    setenv("TOLV_AUDIO", "alsa:no_such_pcm_here", 1);
    uint16_t bare = 0;
    ASSERT_EQ(Open(0, &bare, 0, MciOpenTypeId | MciOpenShareable | MciWait), 0u);
    EXPECT_EQ(Load(bare, element), uint32_t(MdmErrorOutput));
    EXPECT_EQ(Play(bare), uint32_t(MdmErrorNoElement));
    EXPECT_EQ(Simple(bare, MciClose), 0u);
    EXPECT_EQ(Simple(holder, MciClose), 0u);
}

// A sound server that ends mid-play ends the play as a lost device does: the
// play returns, the user's window gets the passing notice, and the device can
// only be closed. While no server answers an open fails with its own error;
// once one answers again the output opens and plays.
TEST_F(MdmTest, SoundServerThatEndsMidPlayEndsItAsALostDevice)
{
    PulseServer server;
    ASSERT_TRUE(server.Start(Session.Root, 8000, 1)) << server.Error;
    server.UseInThisProcess();
    NoticeWindow window;
    uint32_t element = Element("server.wav", Constant(8000, {6000}, 24000));   // 3 s
    uint16_t id = 0;
    // A sink by name: the server's own opens, one it does not have fails the open.
    setenv("TOLV_AUDIO", "pulse:no_such_sink", 1);
    EXPECT_EQ(Open(element, &id, window.Handle), uint32_t(MdmErrorOutput));
    setenv("TOLV_AUDIO", "pulse:tolv_test", 1);
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);
    EXPECT_EQ(Simple(id, MciClose), 0u);
    setenv("TOLV_AUDIO", "pulse", 1);
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);
    std::atomic<uint32_t> played{99};
    std::thread player([&] { played = Play(id); });
    int64_t endNs = MonotonicNs() + int64_t(5000) * 1000000;
    while (server.Sounds(800).empty() && MonotonicNs() < endNs)
        usleep(5000);
    int64_t killedNs = MonotonicNs();
    server.Kill();
    player.join();
    EXPECT_EQ(played.load(), uint32_t(MdmErrorOutputLost));
    EXPECT_LT(ElapsedMs(killedNs), 1500) << "long before the element's end";
    EXPECT_EQ(CountNotices(window.Drain()), 1u);
    EXPECT_EQ(Play(id), uint32_t(MdmErrorOutputLost));
    EXPECT_EQ(Simple(id, MciClose), 0u);

    uint16_t none = 99;
    EXPECT_EQ(Open(element, &none, window.Handle), uint32_t(MdmErrorSoundServer));
    EXPECT_EQ(none, 0u);
    ASSERT_TRUE(server.Restart()) << server.Error;
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);
    ASSERT_EQ(Load(id, Element("short.wav", Constant(8000, {6000}, 800))), 0u);
    EXPECT_EQ(Play(id), 0u);
    EXPECT_EQ(Simple(id, MciClose), 0u);
    EXPECT_EQ(CountNotices(window.Drain()), 0u);
    EXPECT_TRUE(server.WaitForSounds(2, 800, 5000));
    // The stream kept ready after that play died with the server: the next
    // open does not take it, and fails as any open without a server.
    server.Kill();
    usleep(300000);   // libpulse's own thread sees the hang-up; an open right at it may still take the stream
    EXPECT_EQ(Open(element, &none, window.Handle), uint32_t(MdmErrorSoundServer));
    for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE"})
        unsetenv(name);
}

// What the server says of each of its sink inputs: "yes" or "no" after
// "Corked:", in its order; empty when it lists none or pactl fails.
std::vector<std::string> CorkedStates(const PulseServer &server, std::string *listing)
{
    std::vector<std::string> states;
    if (server.Pactl({"list", "sink-inputs"}, listing) != 0)
        return states;
    size_t at = 0;
    while ((at = listing->find("Corked: ", at)) != std::string::npos) {
        at += 8;
        states.push_back(listing->substr(at, listing->find('\n', at) - at));
    }
    return states;
}

// The stream the pulse output keeps is corked, as the server itself lists
// it, once a play has drained, been stopped or had its device closed
// mid-play, and still once the device has closed: a kept stream left
// uncorked holds the sink awake. While a play runs it is not corked.
TEST_F(MdmTest, PulseStreamIsCorkedOnceAPlayDrainsOrStops)
{
    PulseServer server;
    ASSERT_TRUE(server.Start(Session.Root, 8000, 1)) << server.Error;
    server.UseInThisProcess();
    setenv("TOLV_AUDIO", "pulse", 1);
    uint32_t shortElement = Element("short.wav", Constant(8000, {6000}, 2400));   // 300 ms
    uint32_t longElement = Element("long.wav", Constant(8000, {6000}, 40000));    // 5 s
    ASSERT_NE(shortElement, 0u);
    ASSERT_NE(longElement, 0u);
    struct Row {
        const char *Name;
        uint16_t Command;   // 0: the play drains to its end
    };
    const Row rows[] = {
        {"played to its end", 0}, {"stopped mid-play", MciStop}, {"closed mid-play", MciClose},
        {"played to its end on the kept stream", 0},
    };
    // Every listed input corked, and at least one listed, within `timeoutMs`.
    auto waitAllCorked = [&](std::string *listing, int timeoutMs) {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::vector<std::string> states = CorkedStates(server, listing);
            bool all = !states.empty();
            for (const std::string &s : states)
                all = all && s == "yes";
            if (all)
                return true;
            if (MonotonicNs() > end)
                return false;
            usleep(20000);
        }
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        size_t from = server.FramesNow();
        uint16_t id = 0;
        ASSERT_EQ(Open(row.Command ? longElement : shortElement, &id), 0u);
        std::atomic<uint32_t> played{99};
        std::thread player([&] { played = Play(id); });
        // Until the sink plays it.
        auto heard = [&] {
            std::vector<int16_t> samples = server.Samples();
            for (size_t i = from; i < samples.size(); i++)
                if (samples[i] > 1000)
                    return true;
            return false;
        };
        int64_t end = MonotonicNs() + int64_t(5000) * 1000000;
        while (!heard() && MonotonicNs() < end)
            usleep(5000);
        std::string listing;
        if (row.Command) {
            std::vector<std::string> states = CorkedStates(server, &listing);
            EXPECT_EQ(states, std::vector<std::string>{"no"}) << "playing\n" << listing;
            EXPECT_EQ(Simple(id, row.Command), 0u);
        }
        player.join();
        EXPECT_EQ(played.load(), 0u);
        EXPECT_TRUE(waitAllCorked(&listing, 3000)) << "after the play\n" << listing;
        if (row.Command != MciClose) {
            EXPECT_EQ(Simple(id, MciClose), 0u);
        }
        EXPECT_TRUE(waitAllCorked(&listing, 3000)) << "after the close\n" << listing;
    }
    for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE"})
        unsetenv(name);
}

TEST_F(MdmTest, AnOpenByAnotherProcessTakesTheDeviceAndEndsThePlay)
{
    NoticeWindow window;
    ASSERT_NE(window.Handle, 0u);
    uint32_t element = Element("taken.wav", Pattern(8000, 1, 24000));   // 3 s
    uint16_t id = 0;
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);
    std::atomic<uint32_t> played{99};
    std::atomic<int64_t> endedNs{0};
    std::thread player([&] {
        played = Play(id);
        endedNs = MonotonicNs();
    });
    usleep(200000);
    Child other;
    int64_t openedNs = MonotonicNs();
    Spawn(other, {BinPath("helper_mdm_user"), "shared", "-1"});
    ASSERT_TRUE(other.WaitForOutput("opened 0 ", 5000)) << other.Captured;
    player.join();
    EXPECT_EQ(played.load(), uint32_t(MdmErrorDeviceLost));
    EXPECT_LT((endedNs.load() - openedNs) / 1000000, 1500);   // long before the element's 3 s
    std::vector<QueueMessage> messages = window.Drain();
    EXPECT_EQ(CountNotices(messages), 1u);
    EXPECT_EQ(messages.size(), 1u);
    // The device is the other process's now: this one may only close.
    EXPECT_EQ(Play(id), uint32_t(MdmErrorDeviceLost));
    EXPECT_EQ(Simple(id, MciClose), 0u);

    // Once it is dead its claim counts for nothing, even an unshared one.
    Signal(other, SIGKILL);
    other.Wait(5000);
    Child exclusive;
    Spawn(exclusive, {BinPath("helper_mdm_user"), "exclusive", "-1"});
    ASSERT_TRUE(exclusive.WaitForOutput("opened 0 ", 5000)) << exclusive.Captured;
    uint16_t refused = 0;
    EXPECT_EQ(Open(element, &refused, window.Handle), uint32_t(MdmErrorDeviceBusy));
    Signal(exclusive, SIGKILL);
    exclusive.Wait(5000);
    uint16_t again = 0;
    ASSERT_EQ(Open(element, &again, window.Handle), 0u);
    EXPECT_EQ(CountNotices(window.Drain()), 0u);
    EXPECT_EQ(Simple(again, MciClose), 0u);
}

TEST_F(MdmTest, TheOtherProcessLosesTheDeviceToUsAndItsPlayEnds)
{
    std::string wave = Path("helper.wav");
    WriteWav(wave, Pattern(8000, 1, 24000));   // 3 s
    Child other;
    Spawn(other, {BinPath("helper_mdm_user"), "shared", "0", wave});
    ASSERT_TRUE(other.WaitForOutput("opened 0 ", 5000)) << other.Captured;
    usleep(150000);
    uint32_t element = Element(wave);
    uint16_t id = 0;
    int64_t start = MonotonicNs();
    ASSERT_EQ(Open(element, &id), 0u);
    EXPECT_TRUE(other.WaitForOutput("played 5011", 1500)) << other.Captured;
    EXPECT_LT(ElapsedMs(start), 1500);
    EXPECT_EQ(other.Wait(5000), 0);
    EXPECT_EQ(Simple(id, MciClose), 0u);
}

// A process that exits while a play of the library's runs does not wait for
// the play: nothing the play thread waits on is destroyed under it.
TEST_F(MdmTest, ExitDuringAPlayDoesNotWaitForItsEnd)
{
    std::string wave = Path("exit.wav");
    WriteWav(wave, Pattern(8000, 1, 8000 * 12));   // 12 s
    Child other;
    Spawn(other, {BinPath("helper_mdm_user"), "shared", "300", wave, "async"});
    ASSERT_TRUE(other.WaitForOutput("playing", 5000)) << other.Captured;
    int64_t start = MonotonicNs();
    EXPECT_EQ(other.Wait(20000), 0) << other.Captured;
    EXPECT_LT(ElapsedMs(start), 6000) << "the exit waited for the play";
}

TEST_F(MdmTest, ASecondDeviceIdOfTheSameProcessTakesTheDevice)
{
    NoticeWindow window;
    ASSERT_NE(window.Handle, 0u);
    uint32_t element = Element("twice.wav", Pattern(8000, 1, 24000));
    uint16_t first = 0, second = 0;
    ASSERT_EQ(Open(element, &first, window.Handle), 0u);
    // Reopening with the same id is not possible; closing and opening again
    // as the only user sends nothing.
    std::atomic<uint32_t> played{99};
    std::thread player([&] { played = Play(first); });
    usleep(100000);
    int64_t start = MonotonicNs();
    ASSERT_EQ(Open(element, &second, 0), 0u);
    player.join();
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_EQ(played.load(), uint32_t(MdmErrorDeviceLost));
    std::vector<QueueMessage> messages = window.Drain();
    ASSERT_EQ(CountNotices(messages), 1u);
    EXPECT_EQ(messages[0].Param1, first);
    EXPECT_EQ(Simple(first, MciClose), 0u);
    // The loser's close does not free the winner's claim: a third user still takes it from `second`.
    EXPECT_EQ(Simple(second, MciClose), 0u);
    uint16_t third = 0;
    ASSERT_EQ(Open(element, &third, window.Handle), 0u);
    EXPECT_EQ(CountNotices(window.Drain()), 0u);   // nobody held it
    EXPECT_EQ(Simple(third, MciClose), 0u);
}

// A process killed while it held the session record's lock, or while it was
// the device's unshared user, leaves words behind that must count for nothing.
TEST_F(MdmTest, WordsLeftByADeadProcessDoNotBlockTheDevice)
{
    NoticeWindow window;
    uint32_t element = Element("dead.wav", Pattern(8000, 1, 80));
    uint16_t id = 0;
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);   // the record now exists
    ASSERT_EQ(Simple(id, MciClose), 0u);
    struct RecordWords {   // the record's layout, as written by the library
        uint32_t Magic, Layout;
        uint64_t LockOwner, User;
        uint32_t UserCallback, UserExclusive, Takeovers, Reserved;
    };
    void *address = nullptr;
    uint32_t segment = 0, fresh = 0;
    ASSERT_EQ(SegmentMap("audio-device", sizeof(RecordWords), nullptr, &address, &segment, &fresh), HostOk);
    ASSERT_EQ(fresh, 0u);
    volatile RecordWords *words = static_cast<RecordWords *>(address);
    const uint64_t deadSlot = 200, deadGeneration = 777;   // no live process holds slot 200 in this session
    words->LockOwner = deadGeneration << 32 | (deadSlot + 1);
    words->User = deadGeneration << 32 | deadSlot << 16 | 5;
    words->UserCallback = window.Handle;
    words->UserExclusive = 1;
    int64_t start = MonotonicNs();
    ASSERT_EQ(Open(element, &id, window.Handle), 0u);
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_EQ(CountNotices(window.Drain()), 0u);   // a dead user is not told
    EXPECT_EQ(words->LockOwner, 0u);
    EXPECT_EQ(Play(id), 0u);
    EXPECT_EQ(Simple(id, MciClose), 0u);
    EXPECT_EQ(words->User, 0u);
    SegmentUnmap(segment);
}

// ---- Threads ----------------------------------------------------------------------------------

// Stop, close and load from other threads while plays start and end: every
// play returns, no command crashes, and nothing is left open.
TEST_F(MdmTest, CommandsFromManyThreadsAtOnce)
{
    uint32_t element = Element("race.wav", Pattern(8000, 2, 4000));   // 500 ms
    ASSERT_NE(element, 0u);
    for (int round = 0; round < 12; round++) {
        uint16_t id = 0;
        ASSERT_EQ(Open(element, &id), 0u);
        std::atomic<int> plays{0};
        std::thread a([&] {
            for (int i = 0; i < 3; i++) {
                uint32_t rc = Play(id);
                EXPECT_TRUE(rc == 0 || rc == MdmErrorInvalidDeviceId) << rc;
                plays++;
            }
        });
        std::thread b([&] {
            for (int i = 0; i < 3; i++) {
                usleep(useconds_t(3000 * (round % 4)));
                Simple(id, MciStop);
                Load(id, element);
                SetVolume(id, uint32_t(i * 30));
            }
            usleep(useconds_t(2000 * (round % 3)));
            Simple(id, MciClose);
        });
        a.join();
        b.join();
        EXPECT_EQ(plays.load(), 3);
        Simple(id, MciClose);
    }
}

} // namespace
