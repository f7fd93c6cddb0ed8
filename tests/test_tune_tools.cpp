// SPDX-License-Identifier: MIT
// The tune tools: check reports what the service would sound and warns about
// what a tune writer would not expect; render writes the speaker's sound to
// a WAV file. The project's own tunes must check clean.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "tools/tune_tools.h"

using namespace testsupport;

namespace {

int RunTune(std::vector<std::string> args, std::string *output)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = TuneCommand(int(args.size()), argv.data());
    *output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return status;
}

std::string Rests(int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += "12 00| rest\n";
    return s;
}

class TuneTools : public ::testing::Test {
protected:
    TestSession Session;
    std::string File(const std::string &name, const std::string &text)
    {
        std::string path = Session.Root + "/" + name;
        WriteFile(path, text);
        return path;
    }
};

TEST_F(TuneTools, ProjectTunesCheckClean)
{
    std::string dir = std::string(TOLV_SOURCE_DIR) + "/data/tunes";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int checked = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".$$A")
            continue;
        // Every section of the file, by name.
        std::string text = ReadFile(dir + "/" + name);
        size_t at = 0;
        while ((at = text.find(':', at)) != std::string::npos) {
            size_t end = text.find_first_of("|\n", at);
            std::string section = text.substr(at + 1, end - at - 1);
            at = text.find('\n', at);
            std::string output;
            SCOPED_TRACE(name + "+" + section);
            EXPECT_EQ(RunTune({"check", dir + "/" + name + "+" + section}, &output), 0) << output;
            EXPECT_EQ(output.find("warning"), std::string::npos) << output;
            checked++;
        }
    }
    closedir(d);
    EXPECT_GE(checked, 8);
}

TEST_F(TuneTools, CheckShowsNamesFrequenciesAndLengths)
{
    std::string path = File("show.$$A", "t:Show\n0120|\n04 50|\n13 00|\n00 02|\n" + Rests(17));
    std::string output;
    EXPECT_EQ(RunTune({"check", path}, &output), 0) << output;
    EXPECT_NE(output.find("F#4/Gb4"), std::string::npos) << output;
    EXPECT_NE(output.find("370"), std::string::npos) << output;
    EXPECT_NE(output.find("463"), std::string::npos) << output;   // quarter at tempo 120
    EXPECT_NE(output.find("1853"), std::string::npos) << output;  // whole note
    EXPECT_NE(output.find("E5"), std::string::npos) << output;
    // 463 + 231 + 1853 and three gaps of 14.
    EXPECT_NE(output.find("total 2589 ms"), std::string::npos) << output;
}

TEST_F(TuneTools, CheckWarnsAboutWhatTheServiceWouldDoDifferently)
{
    static const struct {
        const char *Name, *Text, *Section, *Expected;
    } Cases[] = {
        {"short section", "t:A\n0120|\n04 05|\n", "", "ends in 19 whole notes of 784 Hz"},
        {"line that does not scan", "t:A\n0120|\nnote\n", "", "holds no duration code"},
        {"no such section", "t:A\n0120|\n", "+B", "no section \"B\""},
        {"no header at all", "just text\n", "", "no section header"},
        {"duration out of range", "t:A\n0120|\n16 05|\n04 05|\n", "", "duration code 16 is outside"},
        {"negative note index", "t:A\n0120|\n04 -5|\n", "", "note index -5 is outside"},
        {"tempo out of range", "t:A\n0400|\n04 05|\n", "", "tempo 400 is outside"},
        {"tempo without a number", "t:A\nfast|\n04 05|\n", "", "holds no number"},
        {"only rests", "t:A\n0120|\n", "", "only rests"},
        {"lines after the twentieth", "t:A\n0120|\n", "", "ignored"},
        {"section ended by a colon", "t:A\n0120|\n04 05|\nsee: this\n", "", "which holds \":\""},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        std::string text = c.Text;
        if (std::string(c.Name) == "only rests")
            text += Rests(20);
        if (std::string(c.Name) == "lines after the twentieth")
            text += "04 05|\n" + Rests(19) + "04 05|\n";
        std::string path = File("warn.$$A", text);
        std::string output;
        EXPECT_EQ(RunTune({"check", path + c.Section}, &output), 1) << output;
        EXPECT_NE(output.find(c.Expected), std::string::npos) << output;
    }
    std::string output;
    EXPECT_EQ(RunTune({"check", Session.Root + "/missing.$$A"}, &output), 1);
    EXPECT_NE(output.find("cannot open"), std::string::npos) << output;
    std::string plain = File("plain.txt", "t:A\n0120|\n04 05|\n" + Rests(19));
    EXPECT_EQ(RunTune({"check", plain}, &output), 1);
    EXPECT_NE(output.find("no \".$$A\""), std::string::npos) << output;
}

TEST_F(TuneTools, BadUsage)
{
    static const std::vector<std::string> Cases[] = {
        {}, {"check"}, {"render", "x.$$A"}, {"play", "x.$$A"}, {"check", "a", "b"},
    };
    for (const auto &args : Cases) {
        std::string output;
        EXPECT_EQ(RunTune(args, &output), 2);
        EXPECT_NE(output.find("usage"), std::string::npos);
    }
}

TEST_F(TuneTools, RenderWritesTheSpeakersSound)
{
    // Tempo 120: A4 quarter (463 ms) + gap 14, quarter rest 463 + gap 14.
    std::string path = File("r.$$A", "t:R\n0120|\n04 06|\n12 00|\n04 06|\n" + Rests(17));
    std::string wav = Session.Root + "/out.wav";
    std::string output;
    ASSERT_EQ(RunTune({"render", path, wav}, &output), 0) << output;
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // 463 + 14 + 463 + 14 + 463 + 14 ms = 1431 ms.
    EXPECT_EQ(info.frames, sf_count_t(1431) * 44100 / 1000);
    std::vector<short> samples(size_t(info.frames));
    ASSERT_EQ(sf_read_short(f, samples.data(), info.frames), info.frames);
    sf_close(f);

    // The note: a square wave at 440 Hz, about 2 * 440 * 0.463 sign changes.
    size_t noteEnd = 463 * 44100 / 1000, changes = 0;
    for (size_t i = 1; i < noteEnd; i++)
        changes += (samples[i] > 0) != (samples[i - 1] > 0);
    EXPECT_NEAR(double(changes), 2 * 440 * 0.463, 4);
    EXPECT_NE(samples[10], 0);
    // The gap and the rest are silence.
    size_t restEnd = 954 * 44100 / 1000;
    for (size_t i = noteEnd + 1; i < restEnd; i++)
        ASSERT_EQ(samples[i], 0) << i;
    EXPECT_NE(samples[restEnd + 10], 0);

    // Nothing to sound: no file.
    std::string empty = File("e.$$A", "t:E\n0120|\n" + Rests(20));
    std::string none = Session.Root + "/none.wav";
    EXPECT_EQ(RunTune({"render", empty, none}, &output), 1);
    EXPECT_NE(access(none.c_str(), F_OK), 0);
}

} // namespace
