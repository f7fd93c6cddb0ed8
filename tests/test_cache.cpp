// SPDX-License-Identifier: MIT
// The preloaded sounds of codes 3 to 6 in the running service, seen from
// outside: which element a code plays (the recorder logs it), whether that
// element is still open (MMIO answers for its handles), the memory image the
// device was given and whether it is still mapped, and the tones of tunes.
#include "tests/recorder_fixture.h"

#include <sys/mman.h>

#include <cerrno>

namespace {

// What one alarm of a cached code did.
struct Played {
    uint32_t Answer = 0;
    uint32_t Handle = 0;   // element of the open, 0 when no wave was opened
    uint32_t Memory = 0;   // CurrentWaveMemory during the play
    uint32_t Level = 0;
};

bool Mapped(uint32_t address)
{
    return address != 0 && msync(reinterpret_cast<void *>(uintptr_t(address)), 1, MS_ASYNC) == 0;
}

struct CacheTest : RecorderTest {
    std::string Entries[4];

    void SetUp() override
    {
        RecorderTest::SetUp();
        setenv("TOLV_MDM_PLAY_MS", "300", 1);
        for (int i = 3; i <= 6; i++)
            Wave("S" + std::to_string(i) + ".WAV", 300 + 10 * i);
        Wave("OTHER.WAV");
        WriteFile(Session.DriveC("T.$$A"), TuneSectionText("Quick", 290, {"04 06"}));
        for (int i = 0; i < 4; i++)
            Entries[i] = "C:\\S" + std::to_string(i + 3) + ".WAV#s#" + std::to_string(31 + i);
        Write("TRUE");
    }
    // The profile with the four entries as they stand ("" removes one).
    void Write(const char *enableSounds)
    {
        std::string text = std::string("[VORN2_AlarmSoundsData]\nEnableSounds=") + enableSounds +
                           "\nApplyVolumeToAll=FALSE\n[VORN2_AlarmSounds]\n";
        for (int i = 0; i < 4; i++)
            if (!Entries[i].empty())
                text += std::to_string(i + 3) + "=" + Entries[i] + "\n";
        Profile(text);
    }
    size_t TuneTones()
    {
        size_t n = 0;
        for (const Tone &t : ReadTones(Session.SpeakerLog))
            n += t.FrequencyHz == 440;
        return n;
    }
    // Raises `code`; `wave` says whether a play is expected (else the test
    // waits a moment to see that none comes).
    Played Play(uint32_t code, bool wave)
    {
        Played p;
        size_t plays = CountOf("play");
        p.Answer = WindowAlarm(1, code);
        if (!wave) {
            usleep(100000);
            EXPECT_EQ(CountOf("play"), plays) << "no wave for " << code;
            return p;
        }
        if (!WaitUntil([&] { return CountOf("play") > plays; }, 5000)) {
            ADD_FAILURE() << "no play for " << code << "\n" << Describe(Log());
            return p;
        }
        p.Memory = State->CurrentWaveMemory;
        std::vector<Command> log = Log();
        std::vector<Command> opens = Only(log, "open"), sets = Only(log, "set");
        if (opens.empty() || sets.empty()) {
            ADD_FAILURE() << "a play without its open and set\n" << Describe(log);
            return p;
        }
        p.Handle = opens.back().Num("element");
        p.Level = sets.back().Num("level");
        EXPECT_TRUE(WaitIdle());
        return p;
    }
    void ExpectNoFault()
    {
        for (const Command &c : Log())
            EXPECT_NE(c["how"], "fault") << c.Line;
    }
};

} // namespace

// Sounds off at start: nothing preloaded, nothing played; a reload request
// loads a slot but it is not played; switching on and clearing loads all four.
TEST_F(CacheTest, SoundsOffAtStartThenOn)
{
    Write("FALSE");
    ASSERT_TRUE(StartService());
    for (uint32_t code = 3; code <= 6; code++)
        EXPECT_EQ(Play(code, false).Answer, 0u);
    EXPECT_EQ(WindowAlarm(1, 1004), 1u);
    EXPECT_EQ(Play(4, false).Answer, 0u);
    EXPECT_EQ(Log().size(), 0u) << Describe(Log());
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    std::vector<uint32_t> handles;
    for (uint32_t code = 3; code <= 6; code++) {
        SCOPED_TRACE(code);
        Played p = Play(code, true);
        EXPECT_EQ(p.Answer, 1u);
        EXPECT_NE(p.Memory, 0u) << "small waves are held in memory";
        EXPECT_EQ(p.Level, 28 + code);
        for (uint32_t h : handles)
            EXPECT_NE(h, p.Handle);
        handles.push_back(p.Handle);
    }
    ExpectNoFault();
}

// Clearing the error after sounds were switched off closes every wave and
// frees every memory image; the codes then sound nothing.
TEST_F(CacheTest, ClearAfterSwitchingOffFreesEverything)
{
    ASSERT_TRUE(StartService());
    std::vector<Played> played;
    for (uint32_t code = 3; code <= 6; code++)
        played.push_back(Play(code, true));
    Write("FALSE");
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    for (const Played &p : played) {
        EXPECT_FALSE(ElementOpen(p.Handle));
        EXPECT_FALSE(Mapped(p.Memory));
    }
    Write("TRUE");
    for (uint32_t code = 3; code <= 6; code++)
        EXPECT_EQ(Play(code, false).Answer, 0u) << "off until the next clear";
}

// A refresh with nothing changed opens no file: every slot keeps its element
// and memory image; only a changed volume takes effect.
TEST_F(CacheTest, UnchangedRefreshKeepsEveryElement)
{
    ASSERT_TRUE(StartService());
    std::vector<Played> before;
    for (uint32_t code = 3; code <= 6; code++)
        before.push_back(Play(code, true));
    Entries[0] = "C:\\S3.WAV#s#45";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    for (uint32_t code = 3; code <= 6; code++) {
        SCOPED_TRACE(code);
        Played p = Play(code, true);
        EXPECT_EQ(p.Handle, before[code - 3].Handle);
        EXPECT_EQ(p.Memory, before[code - 3].Memory);
        EXPECT_EQ(p.Level, code == 3 ? 45u : before[code - 3].Level);
    }
    ExpectNoFault();
}

// Reload requests for codes without a slot change nothing, even with every
// entry changed; an entry that differs only in letter case is unchanged.
TEST_F(CacheTest, ReloadsWithoutSlotAndCaseOnlyChangesKeepElements)
{
    ASSERT_TRUE(StartService());
    std::vector<Played> before;
    for (uint32_t code = 3; code <= 6; code++)
        before.push_back(Play(code, true));
    for (std::string &e : Entries)
        e = "C:\\OTHER.WAV#o#77";
    Write("TRUE");
    for (uint32_t request : {1000u, 1001u, 1002u, 1007u, 1008u, 1009u, 1010u, 1011u, 1012u})
        EXPECT_EQ(WindowAlarm(1, request), 1u) << request;
    for (uint32_t code = 3; code <= 6; code++) {
        SCOPED_TRACE(code);
        Played p = Play(code, true);
        EXPECT_EQ(p.Handle, before[code - 3].Handle);
        EXPECT_EQ(p.Level, before[code - 3].Level) << "not even the volume was read";
    }
    Entries[0] = "c:\\s3.wav#s#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    EXPECT_EQ(Play(3, true).Handle, before[0].Handle);
    ExpectNoFault();
}

// Wave to tune and back through 1003; then the entry removed and restored.
TEST_F(CacheTest, ReloadFollowsTheEntry)
{
    ASSERT_TRUE(StartService());
    Played wave = Play(3, true);
    Entries[0] = "C:\\T.$$A+Quick";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    EXPECT_FALSE(ElementOpen(wave.Handle)) << "wave to tune: the wave is closed";
    EXPECT_FALSE(Mapped(wave.Memory));
    size_t tones = TuneTones();
    EXPECT_EQ(Play(3, false).Answer, 1u);
    EXPECT_TRUE(WaitUntil([&] { return TuneTones() > tones; }, 5000)) << "the tune sounds";

    Entries[0] = "C:\\S3.WAV#s#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    Played again = Play(3, true);
    EXPECT_NE(again.Handle, wave.Handle) << "tune to wave: opened afresh";
    EXPECT_NE(again.Memory, 0u);

    Entries[0] = "";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    EXPECT_FALSE(ElementOpen(again.Handle));
    tones = TuneTones();
    EXPECT_EQ(Play(3, false).Answer, 0u) << "removed: nothing";
    EXPECT_EQ(TuneTones(), tones);

    Entries[0] = "C:\\S3.WAV#s#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    Played restored = Play(3, true);
    EXPECT_EQ(restored.Answer, 1u) << "restored: loaded again";
    EXPECT_TRUE(ElementOpen(restored.Handle));

    // A file that cannot be opened empties the slot, so the name it had
    // before is read again when it comes back.
    Entries[0] = "C:\\MISSING.WAV#m#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    EXPECT_FALSE(ElementOpen(restored.Handle));
    EXPECT_EQ(Play(3, false).Answer, 0u);
    Entries[0] = "C:\\S3.WAV#s#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    Played back = Play(3, true);
    EXPECT_EQ(back.Answer, 1u);
    EXPECT_TRUE(ElementOpen(back.Handle));
    ExpectNoFault();
}

// A slot left holding nothing forgets the name it held: a tune, then a wave
// that cannot be opened, then the same tune again is read afresh and plays.
TEST_F(CacheTest, EmptiedSlotReadsTheSameTuneAgain)
{
    Entries[0] = "C:\\T.$$A+Quick";
    Write("TRUE");
    ASSERT_TRUE(StartService());
    size_t tones = TuneTones();
    EXPECT_EQ(Play(3, false).Answer, 1u);
    EXPECT_TRUE(WaitUntil([&] { return TuneTones() > tones; }, 5000)) << "the tune sounds";

    Entries[0] = "C:\\MISSING.WAV#m#31";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    EXPECT_EQ(Play(3, false).Answer, 0u) << "nothing to sound";

    Entries[0] = "C:\\T.$$A+Quick";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    tones = TuneTones();
    EXPECT_EQ(Play(3, false).Answer, 1u) << "the tune is read again";
    EXPECT_TRUE(WaitUntil([&] { return TuneTones() > tones; }, 5000)) << "and sounds";
}

// A cached wave that is playing when the cache lets go of it is taken off
// the device (stop, then close) before its handle is closed: the device
// never finds its element closed under a play.
struct CacheGuardTest : CacheTest {
    void PlayLong(Played *p)
    {
        Script("playms=4000");
        ASSERT_TRUE(StartService());
        size_t plays = CountOf("play");
        ASSERT_EQ(WindowAlarm(1, 3), 1u);
        ASSERT_TRUE(WaitUntil([&] { return CountOf("play") > plays; }, 5000));
        std::vector<Command> opens = Only(Log(), "open");
        ASSERT_FALSE(opens.empty()) << Describe(Log());
        p->Handle = opens.back().Num("element");
        p->Memory = State->CurrentWaveMemory;
    }
    void ExpectTakenOff(const Played &p)
    {
        std::vector<Command> log = Log();
        EXPECT_EQ(Sequence(log), "open set play played stop close") << Describe(log);
        std::vector<Command> played = Only(log, "played");
        ASSERT_EQ(played.size(), 1u) << Describe(log);
        EXPECT_EQ(played[0]["how"], "stop") << "not a fault: the element was open until the stop";
        EXPECT_FALSE(ElementOpen(p.Handle));
        EXPECT_FALSE(Mapped(p.Memory));
    }
};

TEST_F(CacheGuardTest, ReloadOfAChangedEntry)
{
    Played p;
    PlayLong(&p);
    Entries[0] = "C:\\OTHER.WAV#o#50";
    Write("TRUE");
    EXPECT_EQ(WindowAlarm(1, 1003), 1u);
    ExpectTakenOff(p);
}

TEST_F(CacheGuardTest, RefreshWithSoundsOff)
{
    Played p;
    PlayLong(&p);
    Write("FALSE");
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    ExpectTakenOff(p);
}

TEST_F(CacheGuardTest, FlushAtServiceStop)
{
    Played p;
    PlayLong(&p);
    int64_t start = MonotonicNs();
    StopService();
    EXPECT_LT((MonotonicNs() - start) / 1000000, 3000) << "the stop does not wait out the play";
    ExpectTakenOff(p);
}
