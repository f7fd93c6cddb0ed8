// SPDX-License-Identifier: MIT
// The tune loader and player against real tune files, the real profile and
// the log: speaker: what a slot keeps or loses on each path, the section
// split, the trailing-rest count, the lengths at the edge tempos, and the
// answer given before the first note.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output/tune.h"
#include "platform/kernel/kernel.h"
#include "platform/profile/profile.h"
#include "config/sound_config.h"
#include "support.h"

using namespace testsupport;

namespace {

SharedSegment TestSegment;

// Records the closes the loader makes, and what the slot held at that moment.
struct CloseRecord {
    uint32_t Handle, Flags;
    void *MemoryAtClose;
};
std::vector<CloseRecord> Closes;
SoundCacheSlot *WatchedSlot = nullptr;
std::vector<std::string> Events;

uint32_t RecordClose(uint32_t handle, uint32_t flags)
{
    Closes.push_back({handle, flags, WatchedSlot ? WatchedSlot->WaveMemory : nullptr});
    Events.push_back("close");
    return 0;
}

void RecordRelease(uint32_t, void *) { Events.push_back("release-hook"); }

class Tunes : public ::testing::Test {
protected:
    static TestSession *Session;
    static int Serial;
    std::string Dir;
    size_t TonesBefore = 0;
    SoundCacheSlot Slot;

    static void SetUpTestSuite()
    {
        Session = new TestSession();
        memcpy((void *)&TestSegment, (const void *)&SharedInitialImage, sizeof TestSegment);
        SharedData = &TestSegment;
        Shared = &TestSegment.State;
        uint32_t answer = 0;
        ASSERT_EQ(EventCreate(&answer, SemaphoreShared, 0), HostOk);
        Shared->AnswerEvent = answer;
    }
    static void TearDownTestSuite()
    {
        delete Session;
        Session = nullptr;
    }
    void SetUp() override
    {
        ResetProcessLocalState();
        Local.MmioClose = RecordClose;
        Closes.clear();
        Events.clear();
        TuneBeforeWaveRelease = nullptr;
        memset(&Slot, 0, sizeof Slot);
        WatchedSlot = &Slot;
        Dir = Session->Root + "/t" + std::to_string(Serial++);
        mkdir(Dir.c_str(), 0700);
        setenv("MMBASE", Dir.c_str(), 1);
        char path[TextBufferBytes];
        Local.ProfileHandle = OpenSoundProfile(path);
        ASSERT_NE(Local.ProfileHandle, 0u);
        TonesBefore = ReadTones(Session->SpeakerLog).size();
        Shared->RequestHandled = 0;
        EventReset(Shared->AnswerEvent);
    }
    void TearDown() override
    {
        unsetenv("MMBASE");
        WatchedSlot = nullptr;
    }
    void SetEntry(uint32_t code, const std::string &value)
    {
        ASSERT_TRUE(ProfileWriteString(Local.ProfileHandle, AppAlarmSounds, std::to_string(code).c_str(),
                                       value.c_str()));
    }
    std::vector<Tone> NewTones()
    {
        std::vector<Tone> all = ReadTones(Session->SpeakerLog);
        return std::vector<Tone>(all.begin() + long(std::min(TonesBefore, all.size())), all.end());
    }
    uint32_t Load(uint32_t code) { return LoadSlot(code, &Slot); }
    static uint32_t LoadSlot(uint32_t code, SoundCacheSlot *slot)
    {
        return LoadTuneSection(code, slot->Notes, &slot->NoteCount, &slot->Tempo, slot->FileName, &slot->WaveHandle,
                               &slot->WaveMemory);
    }
};
TestSession *Tunes::Session = nullptr;
int Tunes::Serial = 0;

std::string Section(const std::string &header, int tempo, const std::vector<std::string> &notes, int restsTo = 20)
{
    std::string s = header + "\n" + std::to_string(tempo) + "|\n";
    for (const std::string &n : notes)
        s += n + "|\n";
    for (int i = int(notes.size()); i < restsTo; i++)
        s += "12 00|\n";
    return s;
}

TEST_F(Tunes, EntryThatNamesNoTuneTouchesOnlyTheCount)
{
    static const char *Entries[] = {"x.wav", "", "#only a description", "x.$A"};
    for (const char *entry : Entries) {
        SCOPED_TRACE(entry);
        SetEntry(8, entry);
        Slot.NoteCount = 5;
        Slot.Tempo = 77;
        Slot.Notes[0] = {3, 4};
        Slot.WaveHandle = 9;
        Slot.WaveMemory = &Slot;
        strcpy(Slot.FileName, "keep.wav");
        EXPECT_EQ(Load(8), 0u);
        EXPECT_EQ(Slot.NoteCount, 0u);
        EXPECT_EQ(Slot.Tempo, 77);
        EXPECT_EQ(Slot.Notes[0].DurationCode, 3);
        EXPECT_EQ(Slot.WaveHandle, 9u);
        EXPECT_EQ(Slot.WaveMemory, (void *)&Slot);
        EXPECT_STREQ(Slot.FileName, "keep.wav");
        EXPECT_TRUE(Closes.empty());
    }
}

TEST_F(Tunes, SectionChoiceFromTheName)
{
    WriteFile(Dir + "/t.$$a", "head\n" + Section("x:First", 100, {"04 01"}) + Section("y: Second |c", 200, {"04 02", "04 03"}));
    mkdir((Dir + "/a+b").c_str(), 0700);
    WriteFile(Dir + "/a+b/t.$$A", Section("z:Zed", 100, {"04 05"}));
    // The text before the "+" of a directory name is what is opened.
    WriteFile(Dir + "/a", Section("w:b/t.$$A", 150, {"04 06", "04 06", "04 06"}));
    static const struct {
        const char *Name, *Entry;
        uint32_t Result, NoteCount;
        uint16_t Tempo;
        uint16_t FirstNote;
        int Remembered;
    } Cases[] = {
        {"lower-case extension, no separator: first section", "/t.$$a", 1, 1, 100, 1, 1},
        {"upper-case name of a lower-case file", "/T.$$A", 1, 1, 100, 1, 1},
        {"named with +", "/t.$$a+second", 1, 2, 200, 2, 1},
        {"named with |", "/t.$$a|  Second", 1, 2, 200, 2, 1},
        {"+ before |: the section name holds | and never matches", "/t.$$a+second|x", 1, 0, 0, 0, 0},
        {"no such section", "/t.$$a+third", 1, 0, 0, 0, 0},
        {"+ in a directory name is the separator", "/a+b/t.$$A", 1, 3, 150, 6, 1},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        std::string entry = Dir + c.Entry;
        SetEntry(8, entry + "#desc#70");
        memset(&Slot, 0, sizeof Slot);
        EXPECT_EQ(Load(8), c.Result);
        EXPECT_EQ(Slot.NoteCount, c.NoteCount);
        EXPECT_EQ(Slot.Tempo, c.Tempo);
        EXPECT_EQ(Slot.Notes[0].NoteIndex, c.FirstNote);
        EXPECT_EQ(std::string(Slot.FileName), c.Remembered ? entry : "");
    }
}

TEST_F(Tunes, SameEntryTwiceOpensTheFileOnce)
{
    std::string file = Dir + "/once.$$A";
    WriteFile(file, Section("a:A", 100, {"04 01", "04 02"}));
    SetEntry(3, file + "+a");
    EXPECT_EQ(Load(3), 1u);
    EXPECT_EQ(Slot.NoteCount, 2u);
    // Edited on disk behind an unchanged name (and a name differing in case only).
    WriteFile(file, Section("a:A", 100, {"04 05"}));
    SetEntry(3, Dir + "/ONCE.$$a+A");
    EXPECT_EQ(Load(3), 1u);
    EXPECT_EQ(Slot.NoteCount, 2u);
    EXPECT_EQ(Slot.Notes[1].NoteIndex, 2);
    // A section that was missing is looked for again at the next load.
    SetEntry(3, file + "+b");
    EXPECT_EQ(Load(3), 1u);
    EXPECT_EQ(Slot.NoteCount, 0u);
    WriteFile(file, Section("b:B", 100, {"04 07"}));
    EXPECT_EQ(Load(3), 1u);
    EXPECT_EQ(Slot.NoteCount, 1u);
}

TEST_F(Tunes, MissingFileClosesAndFreesWhatItWasGiven)
{
    void *block = nullptr;
    ASSERT_EQ(MemoryAllocate(&block, 4096, MemoryRead | MemoryWrite | MemoryCommit), HostOk);
    SetEntry(4, Dir + "/missing.$$A");
    Slot.WaveHandle = 41;
    Slot.WaveMemory = block;
    Slot.NoteCount = 3;
    Slot.Tempo = 9;
    Slot.Notes[5] = {1, 1};
    strcpy(Slot.FileName, "old.wav");
    TuneBeforeWaveRelease = RecordRelease;
    EXPECT_EQ(Load(4), 0u);
    ASSERT_EQ(Closes.size(), 1u);
    EXPECT_EQ(Closes[0].Handle, 41u);
    EXPECT_EQ(Closes[0].Flags, 0u);
    EXPECT_EQ(Closes[0].MemoryAtClose, block);   // closed before the image is freed
    EXPECT_EQ(Events, (std::vector<std::string>{"release-hook", "close"}));
    EXPECT_EQ(Slot.WaveHandle, 0u);
    EXPECT_EQ(Slot.WaveMemory, nullptr);
    EXPECT_EQ(MemoryFree(block), HostErrorInvalidParameter);   // already freed
    EXPECT_EQ(Slot.NoteCount, 0u);
    EXPECT_EQ(Slot.Tempo, 0);
    EXPECT_EQ(Slot.Notes[5].DurationCode, 0);
    EXPECT_STREQ(Slot.FileName, "");

    // Without a resolved close the handle is still dropped, never called.
    Local.MmioClose = nullptr;
    Slot.WaveHandle = 42;
    EXPECT_EQ(Load(4), 0u);
    EXPECT_EQ(Slot.WaveHandle, 0u);
    EXPECT_EQ(Closes.size(), 1u);
}

TEST_F(Tunes, PlayTunePadsShortSectionsAndDropsTrailingRests)
{
    std::string file = Dir + "/p.$$A";
    std::vector<std::string> seventeen(17, "08 06");
    seventeen[8] = "13 00";   // a rest between notes stays
    WriteFile(file, Section("a:Five", 300, {"04 00", "04 01", "04 02", "04 03", "04 04"}, 5) +
                        Section("b:Seventeen", 300, seventeen, 17) + "13 00|\n14 00|\n15 00|\n" +
                        Section("c:Rests", 300, {}, 20));
    static const struct {
        const char *Name, *Section;
        uint32_t Played;
        size_t Sounds;
    } Cases[] = {
        {"five lines: five notes then fifteen whole notes of 784 Hz", "five", 1, 20},
        {"twenty lines ending in three rests", "seventeen", 1, 17},
        {"twenty rests: declined", "rests", 0, 0},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        SetEntry(9, file + "+" + c.Section);
        TonesBefore = ReadTones(Session->SpeakerLog).size();
        Shared->RequestHandled = 0;
        EXPECT_EQ(PlayTune(9), c.Played);
        EXPECT_EQ(Shared->RequestHandled.load(), c.Played);
        std::vector<Tone> tones = NewTones();
        ASSERT_EQ(tones.size(), c.Sounds * 2);
        for (size_t i = 0; i < tones.size(); i += 2) {
            EXPECT_EQ(tones[i + 1].FrequencyHz, 32767u);   // the gap after every sound
            EXPECT_EQ(tones[i + 1].DurationMs, 0u);         // factor 1: 8 / 100
        }
        if (std::string(c.Section) == "five") {
            for (size_t i = 0; i < 5; i++) {
                EXPECT_EQ(tones[2 * i].FrequencyHz, PitchTable[i]);
                EXPECT_EQ(tones[2 * i].DurationMs, 2u);   // 256 * 1 / 100
            }
            for (size_t i = 5; i < 20; i++) {
                EXPECT_EQ(tones[2 * i].FrequencyHz, 784u);
                EXPECT_EQ(tones[2 * i].DurationMs, 10u);  // whole note at factor 1
            }
        }
        if (std::string(c.Section) == "seventeen") {
            EXPECT_EQ(tones[16].FrequencyHz, 32767u);      // the rest at line 9
            EXPECT_EQ(tones[16].DurationMs, 1u);           // 128 * 1 / 100
            EXPECT_EQ(tones[32].FrequencyHz, 440u);
        }
    }
}

TEST_F(Tunes, LengthsAtTheEdgeTempos)
{
    std::string file = Dir + "/tempo.$$A";
    WriteFile(file, Section("a:T0", 0, {"04 06", "09 06"}) + Section("b:T120", 120, {"04 06", "09 06", "12 00", "06 06"}) +
                        Section("c:T300", 300, {"00 06", "04 06"}) + Section("d:T301", 301, {"00 06", "04 06"}) +
                        Section("e:Fast", 5000, {"00 06"}) + Section("f:Slow", -5, {"09 06"}) +
                        "g:NoTempo\nno number|\n" + Section("", 0, {"09 06"}).substr(4));
    static const struct {
        const char *Section;
        std::vector<uint32_t> Ms;   // sound, gap, sound, gap...
    } Cases[] = {
        {"t0", {770, 24, 96, 24}},
        {"t120", {463, 14, 57, 14, 463, 14, 231, 14}},
        {"t300", {10, 0, 2, 0}},
        {"t301", {0, 0, 0, 0}},
        {"fast", {0, 0}},
        {"slow", {96, 24}},
        {"notempo", {96, 24}},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Section);
        SetEntry(10, file + "+" + c.Section);
        TonesBefore = ReadTones(Session->SpeakerLog).size();
        // Apart from the tune before, so this one starts a schedule of its
        // own (one started at once would continue that tune's).
        usleep(20000);
        int64_t startNs = MonotonicNs();
        EXPECT_EQ(PlayTune(10), 1u);
        int64_t elapsedMs = (MonotonicNs() - startNs) / 1000000;
        std::vector<Tone> tones = NewTones();
        ASSERT_EQ(tones.size(), c.Ms.size());
        uint32_t totalMs = 0;
        for (size_t i = 0; i < tones.size(); i++) {
            EXPECT_EQ(tones[i].DurationMs, c.Ms[i]) << i;
            EXPECT_EQ(tones[i].FrequencyHz, i % 2 ? 32767u : (c.Ms.size() > 4 && i == 4 ? 32767u : 440u)) << i;
            totalMs += c.Ms[i];
        }
        // The speaker waits each sound out: loose wall-time bounds.
        EXPECT_GE(elapsedMs, int64_t(totalMs) * 9 / 10);
        EXPECT_LT(elapsedMs, int64_t(totalMs) + 2000);
    }
}

TEST_F(Tunes, SoundsDisabledDeclinesEveryCode)
{
    std::string file = Dir + "/on.$$A";
    WriteFile(file, Section("a:A", 300, {"04 06"}));
    SetEntry(11, file);
    Slot.NoteCount = 1;
    Local.Cache[0].NoteCount = 1;
    Local.Cache[0].Tempo = 300;
    Local.SoundsEnabled = 0;
    EXPECT_EQ(PlayTune(11), 0u);
    EXPECT_EQ(PlayTune(3), 0u);
    EXPECT_EQ(Shared->RequestHandled.load(), 0u);
    EXPECT_TRUE(NewTones().empty());
    Local.SoundsEnabled = 1;
    EXPECT_EQ(PlayTune(3), 1u);   // from the slot, no profile read
    EXPECT_EQ(NewTones().size(), 2u);
}

TEST_F(Tunes, AnswerIsPostedBeforeTheFirstNote)
{
    std::string file = Dir + "/answer.$$A";
    WriteFile(file, Section("a:A", 0, {"04 06"}));   // a 770 ms quarter note
    SetEntry(12, file);
    EXPECT_EQ(EventWait(Shared->AnswerEvent, 0), HostErrorTimeout);
    uint32_t played = 0;
    std::thread player([&] { played = PlayTune(12); });
    // Poll the log: the moment the first tone line exists, the answer must be there.
    int64_t deadline = MonotonicNs() + 5000000000LL;
    while (NewTones().empty() && MonotonicNs() < deadline)
        usleep(1000);
    ASSERT_FALSE(NewTones().empty());
    uint32_t handledAtFirstTone = Shared->RequestHandled.load();
    uint32_t postedAtFirstTone = EventWait(Shared->AnswerEvent, 0);
    int64_t sinceToneMs = (MonotonicNs() - NewTones().at(0).StartNs) / 1000000;
    player.join();
    EXPECT_EQ(handledAtFirstTone, 1u);
    EXPECT_EQ(postedAtFirstTone, HostOk);
    EXPECT_LT(sinceToneMs, 700) << "the tone had nearly ended before it was seen";
    EXPECT_EQ(played, 1u);
}

TEST_F(Tunes, NoMatchingSectionGivesNoAnswer)
{
    std::string file = Dir + "/none.$$A";
    WriteFile(file, Section("a:A", 300, {"04 06"}));
    SetEntry(13, file + "+b");
    EXPECT_EQ(PlayTune(13), 0u);
    SetEntry(13, Dir + "/absent.$$A");
    EXPECT_EQ(PlayTune(13), 0u);
    EXPECT_EQ(Shared->RequestHandled.load(), 0u);
    EXPECT_EQ(EventWait(Shared->AnswerEvent, 0), HostErrorTimeout);
    EXPECT_TRUE(NewTones().empty());
}

} // namespace
