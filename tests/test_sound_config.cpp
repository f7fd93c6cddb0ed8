// SPDX-License-Identifier: MIT
// The sound configuration against the real profile store: the profile path
// from MMBASE, the enable flag and volume settings, a code's entry, and the
// error record written and deleted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/sound_config.h"
#include "platform/profile/profile.h"
#include "record/state.h"
#include "support.h"

using namespace testsupport;

namespace {

class SoundConfig : public ::testing::Test {
protected:
    static TestSession *Session;
    static int Serial;
    std::string Base;
    char Path[TextBufferBytes];

    static void SetUpTestSuite() { Session = new TestSession(); }
    static void TearDownTestSuite()
    {
        delete Session;
        Session = nullptr;
    }
    void SetUp() override
    {
        ResetProcessLocalState();
        Base = Session->Root + "/media" + std::to_string(Serial++);
        mkdir(Base.c_str(), 0700);
        setenv("MMBASE", Base.c_str(), 1);
    }
    void TearDown() override { unsetenv("MMBASE"); }
    // Writes the profile text and opens it as the dispatcher does.
    void OpenProfile(const std::string &text)
    {
        WriteFile(Base + "/VORN.INI", text);
        uint32_t handle = OpenSoundProfile(Path);
        Local.ProfileHandle = handle ? handle : ProfileFailureHandle;
        ASSERT_NE(handle, 0u);
    }
    std::string ReadError()
    {
        char buffer[64];
        ProfileReadString(Local.ProfileHandle, AppAlarmSoundsError, "Error", "<absent>", buffer, sizeof buffer);
        return buffer;
    }
};
TestSession *SoundConfig::Session = nullptr;
int SoundConfig::Serial = 0;

TEST_F(SoundConfig, ProfilePathFollowsMmbase)
{
    setenv("MMBASE", (Base + ";/elsewhere").c_str(), 1);
    EXPECT_NE(OpenSoundProfile(Path), 0u);
    EXPECT_EQ(std::string(Path), Base + "\\VORN.INI");

    setenv("MMBASE", "", 1);
    OpenSoundProfile(Path);
    EXPECT_STREQ(Path, "\\VORN.INI");

    unsetenv("MMBASE");
    EXPECT_NE(OpenSoundProfile(Path), 0u);   // C: is the session's drive_c
    EXPECT_STREQ(Path, "C:\\\\VORN.INI");

    // A base too long for the path buffer opens nothing.
    setenv("MMBASE", std::string(300, 'x').c_str(), 1);
    EXPECT_EQ(OpenSoundProfile(Path), 0u);
    EXPECT_STREQ(Path, "");
}

TEST_F(SoundConfig, EntriesAreReadByTheirSignedDecimalKey)
{
    OpenProfile("[VORN2_AlarmSounds]\n"
                "1=  d:\\x.wav  \n"
                "2= a.wav # Chime # 35 \n"
                "3=a.wav#D#50#more\n"
                "4=a.wav##\n"
                "5=#Desc#40\n"
                "-1=neg.wav#d#-1\n"
                "2147483647=max.wav\n"
                "[VORN2_AlarmSoundsData]\n"
                "6=not here\n");
    static const struct {
        uint32_t Code;
        const char *FileName;
        uint16_t Volume;
    } Cases[] = {
        {1, "d:\\x.wav", 70}, {2, "a.wav", 35}, {3, "a.wav", 50},  {4, "a.wav", 0}, {5, "", 40},
        {0xFFFFFFFFu, "neg.wav", 65535},     {0x7FFFFFFF, "max.wav", 70}, {6, "", 70}, {8, "", 70},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Code);
        char fileName[TextBufferBytes];
        memset(fileName, 'z', sizeof fileName);
        uint16_t volume = 12345;
        EXPECT_EQ(ReadSoundEntry(c.Code, fileName, &volume), 0u);
        EXPECT_STREQ(fileName, c.FileName);
        EXPECT_EQ(volume, c.Volume);
        // The volume is optional.
        EXPECT_EQ(ReadSoundEntry(c.Code, fileName, nullptr), 0u);
        EXPECT_STREQ(fileName, c.FileName);
    }
}

TEST_F(SoundConfig, EnableSoundsIsTrueIgnoringCaseAndUntrimmed)
{
    static const struct {
        const char *Name, *Line;
        uint32_t Expected;
    } Cases[] = {
        {"absent", "", 1},          {"TRUE", "EnableSounds=TRUE\n", 1}, {"true", "EnableSounds=true\n", 1},
        {"mixed", "EnableSounds=tRuE\n", 1}, {"leading blank", "EnableSounds= TRUE\n", 0},
        {"trailing blank", "EnableSounds=TRUE \n", 0}, {"YES", "EnableSounds=YES\n", 0},
        {"1", "EnableSounds=1\n", 0}, {"empty", "EnableSounds=\n", 0},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        OpenProfile(std::string("[VORN2_AlarmSoundsData]\n") + c.Line);
        EXPECT_EQ(ReadSoundsEnabled(), c.Expected);
    }
}

TEST_F(SoundConfig, VolumeSettings)
{
    static const struct {
        const char *Name, *Lines;
        uint16_t Volume;
        uint32_t ApplyToAll;
    } Cases[] = {
        {"both absent", "", 70, 1},
        {"plain", "Volume=35\nApplyVolumeToAll=TRUE\n", 35, 1},
        {"any case", "Volume=35\nApplyVolumeToAll=True\n", 35, 1},
        {"other text", "ApplyVolumeToAll=FALSE\n", 70, 0},
        {"blank before TRUE", "ApplyVolumeToAll= TRUE\n", 70, 0},
        {"empty value reads with length 0", "ApplyVolumeToAll=\n", 70, 0},
        {"minus one", "Volume=-1\n", 65535, 1},
        {"low 16 bits", "Volume=65606\n", 70, 1},
        {"no digits", "Volume=loud\n", 0, 1},
        {"white space and trailing text", "Volume=\t 50x\n", 50, 1},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        OpenProfile(std::string("[VORN2_AlarmSoundsData]\n") + c.Lines);
        uint16_t volume = 1;
        EXPECT_EQ(ReadVolumeSettings(&volume), c.ApplyToAll);
        EXPECT_EQ(volume, c.Volume);
    }
}

TEST_F(SoundConfig, FailedProfileGivesTheDefaults)
{
    Local.ProfileHandle = ProfileFailureHandle;
    char fileName[TextBufferBytes];
    uint16_t volume = 0;
    ReadSoundEntry(3, fileName, &volume);
    EXPECT_STREQ(fileName, "");
    EXPECT_EQ(volume, 70);
    EXPECT_EQ(ReadSoundsEnabled(), 1u);
    EXPECT_EQ(ReadVolumeSettings(&volume), 1u);
    EXPECT_EQ(volume, 70);
    WritePlayError(5);   // issued with -1 and leaves no trace
    DeletePlayError();
}

TEST_F(SoundConfig, ErrorRecordIsWrittenAndDeleted)
{
    OpenProfile("[VORN2_AlarmSoundsError]\nOther=keep\n");
    EXPECT_EQ(ReadError(), "<absent>");
    WritePlayError(263);
    EXPECT_EQ(ReadError(), "263");
    WritePlayError(0x80000001u);
    EXPECT_EQ(ReadError(), "-2147483647");
    DeletePlayError();
    EXPECT_EQ(ReadError(), "<absent>");
    std::string text = ReadFile(Base + "/VORN.INI");
    EXPECT_EQ(text.find("Error="), std::string::npos) << text;
    EXPECT_NE(text.find("Other=keep"), std::string::npos) << text;
}

} // namespace
