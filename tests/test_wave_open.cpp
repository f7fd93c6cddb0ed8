// SPDX-License-Identifier: MIT
// The wave opener over a real profile, real files and the real file-I/O
// library. The library's two entries are reached through recorders that keep
// the exact 80-byte block, name and flags of each open and then call the real
// libMMIO.so, so a test sees both what was asked and what came of it.
// GoogleTest first: state.h defines a macro `Shared` that gtest's own headers use as a name.
#include <gtest/gtest.h>

#include "config/sound_config.h"
#include "output/wave_open.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/profile/profile.h"
#include "record/state.h"
#include "tests/support.h"

using namespace testsupport;

namespace {

struct OpenRecord {
    bool HasName;
    std::string Name;
    uint8_t Block[80];
    uint32_t OpenFlags;
    uint32_t Handle;
};
struct CloseRecord {
    uint32_t Handle;
    uint32_t Flags;
    std::string ImageHead;   // the first bytes of the slot's image at the moment of the close
};

std::vector<OpenRecord> Opens;
std::vector<CloseRecord> Closes;
MmioOpenProc RealOpen;
MmioCloseProc RealClose;
uint32_t (*RealFormat)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
void **WatchedImage;   // the slot's image pointer, read by the close recorder

uint32_t RecordingOpen(const char *fileName, WaveOpenInfo *info, uint32_t openFlags)
{
    OpenRecord r = {};
    r.HasName = fileName != nullptr;
    r.Name = fileName ? fileName : "";
    memcpy(r.Block, info, sizeof r.Block);
    r.OpenFlags = openFlags;
    r.Handle = RealOpen(fileName, info, openFlags);
    Opens.push_back(r);
    return r.Handle;
}

uint32_t RecordingClose(uint32_t handle, uint32_t flags)
{
    CloseRecord r = {handle, flags, ""};
    // Still mapped and intact, or this read faults: the image may go only after the close.
    if (WatchedImage && *WatchedImage)
        r.ImageHead.assign(static_cast<const char *>(*WatchedImage), 4);
    Closes.push_back(r);
    return RealClose(handle, flags);
}

// An 8-bit mono WAV of exactly `totalBytes` bytes (at least 45).
std::string WaveOfSize(uint32_t totalBytes)
{
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    uint32_t dataBytes = totalBytes - 44;
    std::string data(dataBytes, '\0');
    for (uint32_t i = 0; i < dataBytes; i++)
        data[i] = char(128 + (i % 40 < 20 ? 40 : -40));
    return "RIFF" + u32(36 + dataBytes) + "WAVE" + "fmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) +
           u32(8000) + u32(8000) + std::string("\x01\x00\x08\x00", 4) + "data" + u32(dataBytes) + data;
}

// The block OpenAlarmWave must hand over, byte for byte.
std::string ExpectedBlock(uint32_t storage, uint32_t bufferAddress, uint32_t sizeBytes)
{
    WaveOpenInfo info;
    memset(&info, 0, sizeof info);
    info.IoProc = 0x45564157;
    info.BufferSizeBytes = sizeBytes;
    info.BufferAddress = bufferAddress;
    info.Translate = 2;
    info.StorageProc = storage;
    return std::string(reinterpret_cast<const char *>(&info), sizeof info);
}

struct WaveOpenTest : ::testing::Test {
    TestSession Session;
    uint32_t Mmio = 0;
    // The slot under test.
    uint32_t Handle = 0;
    void *Image = nullptr;
    char Name[TextBufferBytes] = "";
    uint32_t TuneCount = 9;
    uint16_t Volume = 0xBEEF;

    void SetUp() override
    {
        ResetProcessLocalState();
        Local.ProfileHandle = ProfileOpen(1, "C:\\VORN.INI");
        ASSERT_NE(Local.ProfileHandle, 0u);
        char failName[TextBufferBytes] = "";
        ASSERT_EQ(ModuleLoad(failName, sizeof failName, "MMIO", &Mmio), HostOk) << failName;
        ASSERT_EQ(ModuleQueryProc(Mmio, "mmioOpen", reinterpret_cast<void **>(&RealOpen)), HostOk);
        ASSERT_EQ(ModuleQueryProc(Mmio, "mmioClose", reinterpret_cast<void **>(&RealClose)), HostOk);
        ASSERT_EQ(ModuleQueryProc(Mmio, "MmioElementFormat", reinterpret_cast<void **>(&RealFormat)), HostOk);
        Local.MmioOpen = RecordingOpen;
        Local.MmioClose = RecordingClose;
        Opens.clear();
        Closes.clear();
        WatchedImage = &Image;
        mkdir(Session.DriveC("SOUNDS").c_str(), 0700);
    }
    void TearDown() override
    {
        FaultDisarm();
        Empty();
        WatchedImage = nullptr;
        if (Mmio)
            ModuleFree(Mmio);
        ProfileClose(Local.ProfileHandle);
        ResetProcessLocalState();
    }
    // Gives back what the slot holds, as the cache would.
    void Empty()
    {
        if (Handle)
            RealClose(Handle, 0);
        if (Image)
            MemoryFree(Image);
        Handle = 0;
        Image = nullptr;
    }
    void SetEntry(uint32_t code, const char *value)
    {
        ASSERT_TRUE(ProfileWriteString(Local.ProfileHandle, AppAlarmSounds, std::to_string(code).c_str(), value));
    }
    // A wave file in drive C:'s SOUNDS folder; returns its DOS name.
    std::string MakeWave(const std::string &fileName, uint32_t totalBytes)
    {
        WriteFile(Session.DriveC("SOUNDS/" + fileName), WaveOfSize(totalBytes));
        return "C:\\SOUNDS\\" + fileName;
    }
    uint32_t Open(uint32_t code, uint32_t memoryAllowed = 1)
    {
        return OpenAlarmWave(code, &Handle, &Image, Name, &TuneCount, memoryAllowed, &Volume);
    }
    std::string Block(size_t i) { return std::string(reinterpret_cast<const char *>(Opens.at(i).Block), 80); }
};

// ---- Memory or disk ----------------------------------------------------------------------

TEST_F(WaveOpenTest, SmallFilesOpenOverMemoryAndTheRestFromDisk)
{
    struct Row {
        const char *Name;
        uint32_t SizeBytes;
        const char *NoMemory;   // TOLVNOMEM value, null = not defined
        uint32_t MemoryAllowed;
        bool OverMemory;
    } rows[] = {
        {"one byte short of 64000", 63999, nullptr, 1, true},
        {"exactly 64000", 64000, nullptr, 1, false},
        {"small", 1000, nullptr, 1, true},
        {"large", 300000, nullptr, 1, false},
        {"TOLVNOMEM empty", 63999, "", 1, false},
        {"TOLVNOMEM 0", 63999, "0", 1, false},
        {"TOLVNOMEM NO", 63999, "NO", 1, false},
        {"memory not allowed", 1000, nullptr, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::string name = MakeWave("W" + std::to_string(row.SizeBytes) + ".WAV", row.SizeBytes);
        SetEntry(3, (name + "#a sound#35").c_str());
        if (row.NoMemory)
            setenv("TOLVNOMEM", row.NoMemory, 1);
        else
            unsetenv("TOLVNOMEM");
        Opens.clear();
        Name[0] = 0;
        TuneCount = 9;
        Volume = 0;

        EXPECT_EQ(Open(3, row.MemoryAllowed), 1u);
        ASSERT_EQ(Opens.size(), 1u);
        EXPECT_EQ(Opens[0].OpenFlags, 0x204u);
        EXPECT_NE(Handle, 0u);
        EXPECT_EQ(Handle, Opens[0].Handle);
        EXPECT_STREQ(Name, name.c_str());
        EXPECT_EQ(Volume, 35u);
        EXPECT_EQ(TuneCount, 0u);
        if (row.OverMemory) {
            ASSERT_NE(Image, nullptr);
            EXPECT_FALSE(Opens[0].HasName);
            EXPECT_EQ(Block(0), ExpectedBlock(0x204D454D, uint32_t(uintptr_t(Image)), row.SizeBytes));
            EXPECT_EQ(uintptr_t(Image) >> 32, 0u) << "the address fits the block's 32-bit field";
            EXPECT_EQ(std::string(static_cast<const char *>(Image), row.SizeBytes),
                      ReadFile(Session.DriveC("SOUNDS/W" + std::to_string(row.SizeBytes) + ".WAV")));
        } else {
            EXPECT_EQ(Image, nullptr);
            EXPECT_TRUE(Opens[0].HasName);
            EXPECT_EQ(Opens[0].Name, name);
            EXPECT_EQ(Block(0), ExpectedBlock(0x20534F44, 0, 0));
        }
        // The element is real: its frames are the file's data bytes.
        uint64_t frames = 0;
        EXPECT_EQ(RealFormat(Handle, nullptr, nullptr, &frames), 0u);
        EXPECT_EQ(frames, uint64_t(row.SizeBytes - 44));
        Empty();
    }
}

// ---- Unchanged, empty and missing entries --------------------------------------------------

TEST_F(WaveOpenTest, ANameThatDiffersOnlyInCaseKeepsTheSlotAndRefreshesTheVolume)
{
    std::string name = MakeWave("DING.WAV", 5000);
    SetEntry(4, (name + "#ding#35").c_str());
    ASSERT_EQ(Open(4), 1u);
    uint32_t heldHandle = Handle;
    void *heldImage = Image;
    ASSERT_NE(heldImage, nullptr);
    TuneCount = 7;
    Opens.clear();

    SetEntry(4, "c:\\sounds\\ding.wav#ding#80");
    EXPECT_EQ(Open(4), 1u);
    EXPECT_EQ(Handle, heldHandle);
    EXPECT_EQ(Image, heldImage);
    EXPECT_STREQ(Name, name.c_str()) << "the remembered name keeps its spelling";
    EXPECT_EQ(Volume, 80u);
    EXPECT_EQ(TuneCount, 7u) << "the tune count is not touched";
    EXPECT_TRUE(Opens.empty());
    EXPECT_TRUE(Closes.empty());
}

TEST_F(WaveOpenTest, AnEmptyNameReleasesTheSlot)
{
    struct Row {
        const char *Name;
        const char *Value;   // null = no entry at all
        uint16_t Volume;
    } rows[] = {
        {"no entry", nullptr, 70},
        {"blank entry", "   ", 70},
        {"name empty, volume given", " #quiet# 50", 50},
    };
    std::string name = MakeWave("CHIME.WAV", 3000);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        SetEntry(5, (name + "#chime#35").c_str());
        ASSERT_EQ(Open(5), 1u);
        ASSERT_NE(Image, nullptr);
        uint32_t heldHandle = Handle;
        Closes.clear();
        TuneCount = 7;

        if (row.Value)
            SetEntry(5, row.Value);
        else
            ASSERT_TRUE(ProfileWriteString(Local.ProfileHandle, AppAlarmSounds, "5", nullptr));
        EXPECT_EQ(Open(5), 0u);
        EXPECT_EQ(Handle, 0u);
        EXPECT_EQ(Image, nullptr);
        ASSERT_EQ(Closes.size(), 1u);
        EXPECT_EQ(Closes[0].Handle, heldHandle);
        EXPECT_EQ(Closes[0].Flags, 0u);
        EXPECT_EQ(Closes[0].ImageHead, "RIFF") << "the handle is closed before its image is freed";
        EXPECT_EQ(Volume, row.Volume);
        EXPECT_EQ(TuneCount, 7u);
        EXPECT_STREQ(Name, name.c_str()) << "releasing leaves the remembered name";
        Name[0] = 0;
    }
}

TEST_F(WaveOpenTest, AMissingFileEmptiesTheSlotAndStillAnswersOne)
{
    std::string name = MakeWave("OLD.WAV", 3000);
    SetEntry(6, (name + "#old#35").c_str());
    ASSERT_EQ(Open(6), 1u);
    uint32_t heldHandle = Handle;
    TuneCount = 4;
    Opens.clear();

    SetEntry(6, "C:\\SOUNDS\\GONE.WAV#gone#60");
    EXPECT_EQ(Open(6), 1u);
    EXPECT_EQ(Handle, 0u);
    EXPECT_EQ(Image, nullptr);
    EXPECT_EQ(TuneCount, 0u);
    EXPECT_EQ(Volume, 60u);
    EXPECT_TRUE(Opens.empty());
    ASSERT_EQ(Closes.size(), 1u);
    EXPECT_EQ(Closes[0].Handle, heldHandle);
    EXPECT_STREQ(Name, name.c_str());

    // The name of the old wave is still remembered, but the slot holds nothing:
    // going back to it opens the file again instead of claiming it is held.
    SetEntry(6, (name + "#old#35").c_str());
    EXPECT_EQ(Open(6), 1u);
    EXPECT_NE(Handle, 0u);
    EXPECT_EQ(Opens.size(), 1u);
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(WaveOpenTest, EveryFailedOpenLeavesTheSlotEmpty)
{
    std::string good = MakeWave("GOOD.WAV", 3000);
    WriteFile(Session.DriveC("SOUNDS/EMPTY.WAV"), "");
    WriteFile(Session.DriveC("SOUNDS/TEXT.WAV"), std::string(500, 't'));
    WriteFile(Session.DriveC("SOUNDS/BIGTEXT.WAV"), std::string(70000, 't'));
    mkdir(Session.DriveC("SOUNDS/FOLDER.WAV").c_str(), 0700);
    struct Row {
        const char *Name;
        const char *File;
        uint32_t MemoryAllowed;
        int OpenStorage;   // 0 = mmioOpen not called, else the storage code expected
    } rows[] = {
        {"0-byte file: nothing to allocate", "C:\\SOUNDS\\EMPTY.WAV", 1, 0},
        {"a folder: no size, nothing to allocate", "C:\\SOUNDS\\FOLDER.WAV", 1, 0},
        {"not a wave, over memory", "C:\\SOUNDS\\TEXT.WAV", 1, 0x204D454D},
        {"not a wave, from disk", "C:\\SOUNDS\\BIGTEXT.WAV", 1, 0x20534F44},
        {"0-byte file from disk", "C:\\SOUNDS\\EMPTY.WAV", 0, 0x20534F44},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        SetEntry(3, (good + "#good#35").c_str());
        Name[0] = 0;
        ASSERT_EQ(Open(3), 1u);
        Opens.clear();
        Closes.clear();
        TuneCount = 3;

        SetEntry(3, (std::string(row.File) + "#bad#44").c_str());
        EXPECT_EQ(Open(3, row.MemoryAllowed), 0u);
        EXPECT_EQ(Handle, 0u);
        EXPECT_EQ(Image, nullptr);
        EXPECT_EQ(TuneCount, 0u);
        EXPECT_EQ(Volume, 44u);
        EXPECT_STREQ(Name, good.c_str()) << "the name changes only when a wave opened";
        EXPECT_EQ(Closes.size(), 1u);
        if (row.OpenStorage == 0) {
            EXPECT_TRUE(Opens.empty());
        } else {
            ASSERT_EQ(Opens.size(), 1u);
            uint32_t storage;
            memcpy(&storage, Opens[0].Block + 68, 4);
            EXPECT_EQ(storage, uint32_t(row.OpenStorage));
        }
    }
}

TEST_F(WaveOpenTest, AShortReadHandsOverTheBytesActuallyRead)
{
    // Attribute files of sysfs are regular files that report a size of a page
    // but read back only their few bytes: a file that is shorter than its size.
    const char *path = "/sys/devices/system/cpu/online";
    FileStatus status;
    std::string content = ReadFile(path);
    if (PathQueryInfo(path, FileInfoStandard, &status, sizeof status) != HostOk ||
        status.FileSizeBytes <= content.size() || content.empty())
        GTEST_SKIP() << path << " is not a file that reads shorter than its size here";
    SetEntry(3, (std::string(path) + "#cpus#35").c_str());
    EXPECT_EQ(Open(3), 0u) << "its text is no wave";
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_FALSE(Opens[0].HasName);
    uint32_t sizeBytes, storage;
    memcpy(&sizeBytes, Opens[0].Block + 16, 4);
    memcpy(&storage, Opens[0].Block + 68, 4);
    EXPECT_EQ(storage, 0x204D454Du);
    EXPECT_EQ(sizeBytes, content.size());
    EXPECT_EQ(Image, nullptr);
}

TEST_F(WaveOpenTest, FailingSystemCallsNeverLeaveAHalfFilledSlot)
{
    std::string name = MakeWave("FAULT.WAV", 3000);
    SetEntry(3, (name + "#fault#35").c_str());
    bool sawReadFailure = false, sawCleanOpen = false;
    for (uint32_t n = 1; n <= 40; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        Opens.clear();
        Name[0] = 0;
        FaultArm(n, EIO, 0);
        uint32_t result = Open(3);
        FaultDisarm();
        EXPECT_LE(result, 1u);
        if (Handle != 0) {
            EXPECT_EQ(result, 1u);
            EXPECT_STREQ(Name, name.c_str());
            ASSERT_NE(Image, nullptr);
            ASSERT_EQ(Opens.size(), 1u);
            EXPECT_EQ(Block(0), ExpectedBlock(0x204D454D, uint32_t(uintptr_t(Image)), 3000));
            sawCleanOpen = true;
        } else {
            EXPECT_EQ(Image, nullptr);
            EXPECT_STREQ(Name, "");
        }
        for (const OpenRecord &r : Opens) {
            uint32_t sizeBytes;
            memcpy(&sizeBytes, r.Block + 16, 4);
            if (sizeBytes < 3000)
                sawReadFailure = true;   // the read failed: the bytes read (none) are handed over
        }
        Empty();
    }
    EXPECT_TRUE(sawReadFailure) << "some N made the file read fail";
    EXPECT_TRUE(sawCleanOpen) << "and large N left the open alone";
}

TEST_F(WaveOpenTest, WithoutBothLibraryEntriesNothingIsTouched)
{
    std::string name = MakeWave("DING.WAV", 3000);
    SetEntry(3, (name + "#ding#35").c_str());
    struct Row {
        const char *Name;
        MmioOpenProc OpenEntry;
        MmioCloseProc CloseEntry;
    } rows[] = {
        {"no mmioOpen", nullptr, RecordingClose},
        {"no mmioClose", RecordingOpen, nullptr},
        {"neither", nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Local.MmioOpen = row.OpenEntry;
        Local.MmioClose = row.CloseEntry;
        uint32_t fakeHandle = 0x1234;
        void *fakeImage = reinterpret_cast<void *>(uintptr_t(0x5678));
        char name2[TextBufferBytes] = "OTHER.WAV";
        uint32_t tunes = 6;
        uint16_t volume = 0xBEEF;
        EXPECT_EQ(OpenAlarmWave(3, &fakeHandle, &fakeImage, name2, &tunes, 1, &volume), 0u);
        EXPECT_EQ(fakeHandle, 0x1234u);
        EXPECT_EQ(fakeImage, reinterpret_cast<void *>(uintptr_t(0x5678)));
        EXPECT_STREQ(name2, "OTHER.WAV");
        EXPECT_EQ(tunes, 6u);
        EXPECT_EQ(volume, 0xBEEFu) << "the volume is not written";
        EXPECT_TRUE(Opens.empty());
        EXPECT_TRUE(Closes.empty());
    }
}

TEST_F(WaveOpenTest, TheOptionalOutputsMayBeAbsent)
{
    // The playback engine's one-off waves: a fresh slot, no tune count, no volume, disk only.
    std::string name = MakeWave("ONEOFF.WAV", 2000);
    SetEntry(1013, (name + "#one-off#20").c_str());
    EXPECT_EQ(OpenAlarmWave(1013, &Handle, &Image, Name, nullptr, 0, nullptr), 1u);
    EXPECT_NE(Handle, 0u);
    EXPECT_EQ(Image, nullptr);
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_EQ(Opens[0].Name, name);
}

} // namespace
