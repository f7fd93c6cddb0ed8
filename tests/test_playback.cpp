// SPDX-License-Identifier: MIT
// The wave playback engine against a recording device: the exact commands and
// blocks of a play, a new alarm interrupting a play, alarms that must not
// interrupt it, the release of owned and cached waves, and the recording of
// the first device failure. The service runs in this process.
#include "tests/recorder_fixture.h"

#include <fcntl.h>
#include <sys/file.h>

#include <thread>

namespace {

struct PlaybackTest : RecorderTest {
    // Entries 10 and 11 name one-off waves; 12 a file that does not exist.
    void WaveProfile(const std::string &data = "EnableSounds=TRUE\nApplyVolumeToAll=FALSE\n")
    {
        Wave("ONE.WAV");
        Wave("TWO.WAV");
        Profile("[VORN2_AlarmSoundsData]\n" + data +
                "[VORN2_AlarmSounds]\n10=C:\\ONE.WAV#one#40\n11=C:\\TWO.WAV#two#60\n12=C:\\NONE.WAV#gone#50\n");
    }
};

} // namespace

// One alarm: open with the handle and the window, set the entry's volume,
// play from the start, close; every block as the protocol lays it out.
TEST_F(PlaybackTest, OneAlarmOpensSetsPlaysAndCloses)
{
    WaveProfile();
    ASSERT_TRUE(StartService());
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    std::vector<Command> log = WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    log = Log();
    ASSERT_EQ(Sequence(log), "open set play played close") << Describe(log);
    const Command &open = log[0], &set = log[1], &play = log[2], &played = log[3], &close = log[4];
    uint32_t handle = open.Num("element");
    uint32_t device = open.Num("newdev");
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(open.Num("dev"), 0u);
    EXPECT_EQ(open["flags"], "0xf002");
    EXPECT_EQ(open.Num("callback"), State->NotifyWindow.load());
    EXPECT_EQ(open.Num("blockdev"), 0u);
    EXPECT_EQ(open.Num("reserved"), 0u);
    EXPECT_EQ(open.Num("type"), 7u);
    EXPECT_EQ(open.Num("alias"), 0u);
    EXPECT_EQ(open.Num("valid"), 1u);
    for (const Command &c : log)
        if (!c.Is("played")) {
            EXPECT_EQ(c.Num("user"), 0u) << c.Line;
            EXPECT_EQ(c.Num("result"), 0u) << c.Line;
        }
    EXPECT_EQ(set.Num("dev"), device);
    EXPECT_EQ(set["flags"], "0x81002");
    EXPECT_EQ(set.Num("callback"), 0u);
    EXPECT_EQ(set.Num("channel"), 0u);
    EXPECT_EQ(set.Num("level"), 40u);
    EXPECT_EQ(set.Num("zero"), 0u);
    EXPECT_EQ(play.Num("dev"), device);
    EXPECT_EQ(play["flags"], "0x6");
    EXPECT_EQ(play.Num("callback"), 0u);
    EXPECT_EQ(play.Num("from"), 0u);
    EXPECT_EQ(play.Num("element"), handle);
    EXPECT_EQ(played["how"], "end");
    EXPECT_EQ(close.Num("dev"), device);
    EXPECT_EQ(close["flags"], "0x2");
    EXPECT_EQ(close.Num("callback"), 0u);
    // The one-off wave is the engine's: closed after its play.
    EXPECT_FALSE(ElementOpen(handle));
    EXPECT_EQ(State->CurrentWaveOwned, 0u);
    EXPECT_EQ(State->CurrentWaveMemory, 0u);
}

// The volume each wave is set to, taken up again by a volume reload request.
TEST_F(PlaybackTest, VolumeFollowsApplyVolumeToAll)
{
    struct Case {
        const char *Name, *Data;
        uint32_t Level;
    } cases[] = {
        {"entry volume", "ApplyVolumeToAll=FALSE\nVolume=55\n", 40},
        {"master volume", "ApplyVolumeToAll=TRUE\nVolume=55\n", 55},
        {"defaults: apply the master 70", "", 70},
        {"anything but TRUE is off", "ApplyVolumeToAll=yes\nVolume=90\n", 40},
    };
    WaveProfile();
    ASSERT_TRUE(StartService());
    size_t sets = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WaveProfile(c.Data);
        ASSERT_EQ(WindowAlarm(1, 999), 1u);
        ASSERT_EQ(WindowAlarm(1, 10), 1u);
        std::vector<Command> log = WaitFor("set", ++sets);
        ASSERT_TRUE(WaitIdle());
        std::vector<Command> setCommands = Only(log, "set");
        ASSERT_EQ(setCommands.size(), sets) << Describe(log);
        EXPECT_EQ(setCommands.back().Num("level"), c.Level);
    }
}

// A second alarm during a play stops the first wave; the second then plays
// from its start on a freshly opened device, and the first wave is closed.
TEST_F(PlaybackTest, SecondAlarmStopsThePlayAndOpensAfresh)
{
    WaveProfile();
    Script("playms=3000,playms=100");
    ASSERT_TRUE(StartService());
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    WaitFor("play", 1);
    int64_t before = MonotonicNs();
    ASSERT_EQ(WindowAlarm(1, 11), 1u);
    std::vector<Command> log = WaitFor("close", 2);
    ASSERT_TRUE(WaitIdle());
    log = Log();
    // A stop with wait completes once the play has ended, so its line follows.
    ASSERT_EQ(Sequence(log), "open set play played stop close open set play played close") << Describe(log);
    EXPECT_LT((MonotonicNs() - before) / 1000000, 2500) << "the first play was cut short";
    uint32_t first = log[0].Num("element"), second = log[6].Num("element");
    EXPECT_NE(first, second);
    EXPECT_EQ(log[4].Num("dev"), log[0].Num("newdev")) << "stop goes to the playing device";
    EXPECT_EQ(log[3]["how"], "stop");
    EXPECT_EQ(log[6].Num("dev"), 0u) << "a fresh open, not a load";
    EXPECT_EQ(log[6].Num("valid"), 1u);
    EXPECT_EQ(log[7].Num("level"), 60u);
    EXPECT_EQ(log[8].Num("element"), second);
    EXPECT_EQ(log[9]["how"], "end");
    EXPECT_FALSE(ElementOpen(first));
    EXPECT_FALSE(ElementOpen(second));
}

// Alarms that end in a tune, in a fallback tone, or decline before answering
// (a missing wave) leave a playing wave alone.
TEST_F(PlaybackTest, TunesFallbackTonesAndMissingWavesDoNotStopAPlay)
{
    WaveProfile();
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("Quick", 290, {"04 06"}));
    std::string profile = ReadFile(Session.DriveC("VORN.INI"));
    Profile(profile + "8=C:\\T.$$A+Quick\n");
    Script("playms=1200");
    ASSERT_TRUE(StartService());
    ASSERT_EQ(WindowAlarm(1, 10), 1u);
    WaitFor("play", 1);
    EXPECT_EQ(WindowAlarm(1, 8), 1u) << "tune";
    EXPECT_EQ(WindowAlarm(1, 0), 1u) << "fallback tone";
    EXPECT_EQ(WindowAlarm(1, 12), 0u) << "missing wave, no fallback for 12";
    std::vector<Command> log = WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    log = Log();
    ASSERT_EQ(Sequence(log), "open set play played close") << Describe(log);
    EXPECT_EQ(log[3]["how"], "end");
    std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
    bool tune = false, warning = false;
    for (const Tone &t : tones) {
        tune |= t.FrequencyHz == 440;
        warning |= t.FrequencyHz == 1000;
    }
    EXPECT_TRUE(tune && warning) << "both sounded meanwhile";
}

// The device failing in each step: what is sent, what the engine releases,
// and which number lands under "Error".
TEST_F(PlaybackTest, FailedOpenRecordsOnlyTheFirstNumber)
{
    WaveProfile();
    Script("open=5005,open=5006,open=5007");
    ASSERT_TRUE(StartService());
    // Answered before the device work, so the hook says handled.
    EXPECT_EQ(WindowAlarm(1, 10), 1u);
    ASSERT_TRUE(WaitUntil([&] { return CountOf("open") == 1; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return ErrorKey().find("Error=5005") != std::string::npos; }, 5000)) << ErrorKey();
    std::vector<Command> log = Log();
    uint32_t first = log[0].Num("element");
    // After a failed open the wave stays current, unreleased, until the next one.
    EXPECT_EQ(State->DeviceId, 0u);
    EXPECT_EQ(State->CurrentWaveHandle, first);
    EXPECT_EQ(State->CurrentWaveOwned, 1u);
    EXPECT_TRUE(ElementOpen(first));
    EXPECT_EQ(State->FirstPlayError, 5005u);

    EXPECT_EQ(WindowAlarm(1, 11), 1u);
    ASSERT_TRUE(WaitUntil([&] { return CountOf("open") == 2; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return !ElementOpen(first); }, 5000)) << "replaced, so released";
    // Clearing the error deletes the key; a later failure does not write it again.
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    EXPECT_EQ(ErrorKey().find("Error="), std::string::npos) << ErrorKey();
    EXPECT_EQ(WindowAlarm(1, 10), 1u);
    ASSERT_TRUE(WaitUntil([&] { return CountOf("open") == 3; }, 5000));
    EXPECT_EQ(WindowAlarm(1, 999), 1u) << "a request after the failure: it has been served";
    EXPECT_EQ(ErrorKey().find("Error="), std::string::npos) << ErrorKey();
    EXPECT_EQ(State->FirstPlayError, 5005u);
    log = Log();
    EXPECT_EQ(Sequence(log), "open open open") << Describe(log);
    for (const Command &c : log)
        EXPECT_NE(c.Num("result"), 0u);
}

// Another process holding the profile's lock file (an editor stopped in the
// middle of a write) never stalls the service: a clear-error request with
// no key to delete takes no lock, a device failure leaves the profile as it
// is and the service keeps answering, and the first error is written, and a
// delete done, once the lock is free. An unconfigured code answered 0 shows
// each time that the dispatcher itself answered (a time-out answers 1).
TEST_F(PlaybackTest, ProfileLockHeldElsewhereNeverStallsTheService)
{
    WaveProfile();
    Script("open=5005");
    ASSERT_TRUE(StartService());
    std::string lockPath = Session.DriveC("VORN.INI.lock");
    int held = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::string before = ReadFile(Session.DriveC("VORN.INI"));

    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    EXPECT_EQ(WindowAlarm(1, 1013), 0u) << "served after the clear-error request";
    EXPECT_EQ(WindowAlarm(1, 10), 1u);
    ASSERT_TRUE(WaitUntil([&] { return CountOf("open") == 1; }, 5000));
    EXPECT_EQ(WindowAlarm(1, 1013), 0u) << "served after the failed open";
    EXPECT_EQ(State->FirstPlayError, 5005u);
    EXPECT_EQ(ErrorKey(), before) << "unchanged while the lock is held";

    close(held);   // drops the lock
    EXPECT_EQ(WindowAlarm(1, 999), 1u);
    EXPECT_TRUE(WaitUntil([&] { return ErrorKey().find("Error=5005") != std::string::npos; }, 5000)) << ErrorKey();

    held = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(WindowAlarm(1, 998), 1u);
    EXPECT_EQ(WindowAlarm(1, 1013), 0u) << "served after a clear-error request that must wait";
    EXPECT_NE(ErrorKey().find("Error=5005"), std::string::npos) << "the key stays while the lock is held";
    close(held);
    EXPECT_EQ(WindowAlarm(1, 999), 1u);
    EXPECT_TRUE(WaitUntil([&] { return ErrorKey().find("Error=") == std::string::npos; }, 5000)) << ErrorKey();
    EXPECT_EQ(State->FirstPlayError, 5005u);
}

// A kept write of the error record goes through once, and is then done
// with: an edit made by hand after it (the key removed after a kept write,
// written anew after a kept delete) stays through the requests that follow,
// and they leave the profile file alone.
TEST_F(PlaybackTest, KeptErrorWriteGoesThroughOnceAndIsThenDone)
{
    WaveProfile();
    Script("open=5005");
    ASSERT_TRUE(StartService());
    std::string profilePath = Session.DriveC("VORN.INI"), lockPath = Session.DriveC("VORN.INI.lock");
    std::string withoutKey = ReadFile(profilePath);
    auto holdLock = [&] {
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return fd;
    };
    auto inode = [&] {
        struct stat st = {};
        stat(profilePath.c_str(), &st);
        return st.st_ino;
    };
    struct Row {
        const char *Name;
        uint32_t KeptBy;         // the code whose write is kept: 10 (a failed open) or 998
        const char *Written;     // what the key says once the kept write went through
        const char *ByHand;      // the profile as edited afterwards
        const char *Survives;    // found in it after the later requests
    };
    const std::string keyByHand = withoutKey + "[VORN2_AlarmSoundsError]\nError=4242\n";
    const Row rows[] = {
        {"a kept error number", 10, "Error=5005", withoutKey.c_str(), nullptr},
        {"a kept delete", 998, nullptr, keyByHand.c_str(), "Error=4242"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        int held = holdLock();
        size_t opens = CountOf("open");
        EXPECT_EQ(WindowAlarm(1, row.KeptBy), 1u);
        if (row.KeptBy == 10) {
            ASSERT_TRUE(WaitUntil([&] { return CountOf("open") == opens + 1; }, 5000));
        }
        EXPECT_EQ(WindowAlarm(1, 1013), 0u) << "served while the lock is held";
        close(held);
        EXPECT_EQ(WindowAlarm(1, 999), 1u);
        if (row.Written) {
            ASSERT_TRUE(WaitUntil([&] { return ErrorKey().find(row.Written) != std::string::npos; }, 5000))
                << ErrorKey();
        } else {
            ASSERT_TRUE(WaitUntil([&] { return ErrorKey().find("Error=") == std::string::npos; }, 5000))
                << ErrorKey();
        }

        WriteFile(profilePath, row.ByHand);   // in place: the same file
        ino_t edited = inode();
        for (uint32_t code : {999u, 1013u, 999u, 1013u})
            WindowAlarm(1, code);
        EXPECT_EQ(WindowAlarm(1, 1013), 0u) << "the requests before were served";
        EXPECT_EQ(ReadFile(profilePath), row.ByHand) << "the edit stays";
        EXPECT_EQ(inode(), edited) << "no request wrote the profile again";
        if (row.Survives) {
            EXPECT_NE(ErrorKey().find(row.Survives), std::string::npos);
        }
    }
}

// A failed set closes the device and the owned wave; it is not recorded.
TEST_F(PlaybackTest, FailedSetClosesAndIsNotRecorded)
{
    WaveProfile();
    Script("set=5010");
    ASSERT_TRUE(StartService());
    EXPECT_EQ(WindowAlarm(1, 10), 1u);
    std::vector<Command> log = WaitFor("close", 1);
    ASSERT_TRUE(WaitIdle());
    log = Log();
    ASSERT_EQ(Sequence(log), "open set close") << Describe(log);
    EXPECT_FALSE(ElementOpen(log[0].Num("element")));
    EXPECT_EQ(State->FirstPlayError, 0u);
    EXPECT_EQ(ErrorKey().find("Error="), std::string::npos);
    // The next alarm plays normally.
    EXPECT_EQ(WindowAlarm(1, 11), 1u);
    WaitFor("close", 2);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Sequence(Log()), "open set close open set play played close");
}

// SoundsEnabled 0: no code reaches the device.
TEST_F(PlaybackTest, SoundsDisabledDeclines)
{
    WaveProfile("EnableSounds=FALSE\n");
    ASSERT_TRUE(StartService());
    EXPECT_EQ(WindowAlarm(1, 10), 0u);
    EXPECT_EQ(WindowAlarm(1, 11), 0u);
    EXPECT_EQ(WindowAlarm(1, 1), 1u) << "the fallback tone still sounds";
    EXPECT_EQ(WindowAlarm(1, 999), 1u);
    EXPECT_EQ(Log().size(), 0u) << Describe(Log());
}

// A cached wave (code 3) is handed over without ownership: after its play
// the slot's handle is still open while the current-wave fields are 0, and
// it plays again without a file being opened.
TEST_F(PlaybackTest, CachedWaveKeepsItsHandleAfterThePlay)
{
    WaveProfile();
    Wave("SMALL.WAV", 200);
    Wave("LARGE.WAV", 40000);   // over the memory limit: opened from disk
    Profile(ReadFile(Session.DriveC("VORN.INI")) + "3=C:\\SMALL.WAV#small#30\n4=C:\\LARGE.WAV#large#35\n");
    ASSERT_TRUE(StartService());
    for (uint32_t code : {3u, 4u}) {
        SCOPED_TRACE(code);
        size_t closes = CountOf("close");
        ASSERT_EQ(WindowAlarm(1, code), 1u);
        WaitFor("close", closes + 1);
        ASSERT_TRUE(WaitIdle());
        std::vector<Command> opens = Only(Log(), "open");
        uint32_t handle = opens.back().Num("element");
        EXPECT_TRUE(ElementOpen(handle)) << "the slot still holds it";
        EXPECT_EQ(State->CurrentWaveHandle, 0u);
        EXPECT_EQ(State->CurrentWaveMemory, 0u);
        EXPECT_EQ(State->CurrentWaveOwned, 0u);
        ASSERT_EQ(WindowAlarm(1, code), 1u);
        WaitFor("close", closes + 2);
        ASSERT_TRUE(WaitIdle());
        opens = Only(Log(), "open");
        EXPECT_EQ(opens.back().Num("element"), handle) << "the same element again";
        EXPECT_EQ(Only(Log(), "set").back().Num("level"), code == 3 ? 30u : 35u);
    }
    for (const Command &c : Log())
        EXPECT_EQ(c["how"] == "fault", false) << c.Line;
}

// Waves handed over back to back, many times: whichever of the dispatcher
// and the player wins each race, every command names an open device and an
// open element, and every one-off wave is closed at the end.
TEST_F(PlaybackTest, BackToBackWavesKeepTheDeviceConsistent)
{
    WaveProfile();
    setenv("TOLV_MDM_PLAY_MS", "15", 1);
    ASSERT_TRUE(StartService());
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(WindowAlarm(1, 10), 1u);
        EXPECT_EQ(WindowAlarm(1, 11), 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return Idle() && CountOf("play") == CountOf("played"); }, 5000));
    usleep(50000);
    ASSERT_TRUE(WaitIdle());
    std::vector<Command> log = Log();
    size_t opens = 0, closes = 0;
    for (const Command &c : log) {
        SCOPED_TRACE(c.Line);
        if (c.Is("open") || c.Is("load")) {
            EXPECT_EQ(c.Num("valid"), 1u);
            EXPECT_FALSE(ElementOpen(c.Num("element"))) << "released by the end";
        }
        if (!c.Is("played")) {
            EXPECT_EQ(c.Num("result"), 0u);
        }
        EXPECT_NE(c["how"], "fault");
        opens += c.Is("open");
        closes += c.Is("close");
    }
    EXPECT_EQ(opens, closes) << Describe(log);
    EXPECT_EQ(Only(log, "open").size() + Only(log, "load").size(), 30u) << "every wave reached the device";
}

// ---- The engine's operations driven directly, over a record of our own ----------------
//
// The load command is sent only when a second wave arrives before the player
// has taken the first, a race the running service rarely loses; here the
// operations are called in that order on purpose.

#include "config/sound_config.h"
#include "output/playback.h"
#include "output/wave_open.h"

#include <cstring>

namespace {

struct EngineTest : PlaybackTest {
    SharedSegment *Segment = nullptr;
    uint32_t MdmModule = 0;

    void SetUp() override
    {
        PlaybackTest::SetUp();
        WaveProfile();
        Segment = static_cast<SharedSegment *>(operator new(sizeof(SharedSegment)));
        memcpy(static_cast<void *>(Segment), &SharedInitialImage, sizeof(SharedSegment));
        SharedData = Segment;
        Shared = &Segment->State;
        uint32_t handle = 0;
        for (SharedWord *event : {&Shared->RequestEvent, &Shared->PlayerEvent, &Shared->AnswerEvent,
                                  &Shared->ReadyEvent}) {
            ASSERT_EQ(EventCreate(&handle, SemaphoreShared, 0), HostOk);
            *event = handle;
        }
        for (SharedWord *mutex : {&Shared->PlaybackMutex, &Shared->DeviceMutex, &Shared->HookMutex}) {
            ASSERT_EQ(MutexCreate(&handle, SemaphoreShared, 0), HostOk);
            *mutex = handle;
        }
        ResetProcessLocalState();
        Local.ModuleHandle = 1;
        char fail[260];
        ASSERT_EQ(ModuleLoad(fail, sizeof fail, "MDM", &MdmModule), HostOk) << fail;
        ASSERT_EQ(ModuleQueryProc(MdmModule, "mciSendCommand", reinterpret_cast<void **>(&Local.SendCommand)),
                  HostOk);
        ASSERT_EQ(ModuleQueryProc(MmioModule, "mmioOpen", reinterpret_cast<void **>(&Local.MmioOpen)), HostOk);
        ASSERT_EQ(ModuleQueryProc(MmioModule, "mmioClose", reinterpret_cast<void **>(&Local.MmioClose)), HostOk);
        Local.ProfileHandle = OpenSoundProfile(fail);
        ASSERT_NE(Local.ProfileHandle, 0u);
        Local.ApplyVolumeToAll = 0;
    }
    void TearDown() override
    {
        if (MdmModule != 0)
            ModuleFree(MdmModule);
        Shared = nullptr;
        SharedData = nullptr;
        operator delete(Segment);
        PlaybackTest::TearDown();
    }
    // Opens the one-off wave of `code` from disk, as the play path does.
    uint32_t OpenOneOff(uint32_t code, uint16_t *volume)
    {
        uint32_t handle = 0;
        void *memory = nullptr;
        char remembered[TextBufferBytes] = "";
        EXPECT_EQ(OpenAlarmWave(code, &handle, &memory, remembered, nullptr, 0, volume), 1u);
        EXPECT_EQ(memory, nullptr);
        return handle;
    }
};

} // namespace

// A second wave while the device is still open: stop, release of the first,
// load of the second into the same device, its volume; one close at the end.
TEST_F(EngineTest, SecondWaveIsLoadedIntoTheOpenDevice)
{
    uint16_t volume1 = 0, volume2 = 0;
    uint32_t first = OpenOneOff(10, &volume1), second = OpenOneOff(11, &volume2);
    ASSERT_EQ(LoadWaveOnDevice(first, nullptr, 1, volume1, 0), 0u);
    uint32_t device = Shared->DeviceId;
    ASSERT_NE(device, 0u);
    ASSERT_EQ(LoadWaveOnDevice(second, nullptr, 1, volume2, 0), 0u);
    EXPECT_FALSE(ElementOpen(first)) << "the replaced one-off wave is released";
    EXPECT_TRUE(ElementOpen(second));
    EXPECT_EQ(Shared->CurrentWaveHandle, second);
    EXPECT_EQ(Shared->DeviceId, device);
    EXPECT_EQ(CloseWaveDevice(), 0u);
    EXPECT_FALSE(ElementOpen(second));
    std::vector<Command> log = Log();
    ASSERT_EQ(Sequence(log), "open set stop load set close") << Describe(log);
    const Command &stop = log[2], &load = log[3], &set = log[4];
    EXPECT_EQ(stop.Num("dev"), device);
    EXPECT_EQ(stop["flags"], "0x2");
    EXPECT_EQ(load.Num("dev"), device);
    EXPECT_EQ(load["flags"], "0xc002");
    EXPECT_EQ(load.Num("callback"), 0u);
    EXPECT_EQ(load.Num("element"), second);
    EXPECT_EQ(load.Num("valid"), 1u);
    EXPECT_EQ(set.Num("level"), 60u);
    EXPECT_EQ(log[5].Num("dev"), device);
}

// A failed load closes the device and the owned wave, then is recorded.
TEST_F(EngineTest, FailedLoadClosesReleasesAndRecords)
{
    Script("load=5002,load=5003");
    uint16_t volume = 0;
    uint32_t first = OpenOneOff(10, &volume), second = OpenOneOff(11, &volume);
    ASSERT_EQ(LoadWaveOnDevice(first, nullptr, 1, volume, 0), 0u);
    EXPECT_EQ(LoadWaveOnDevice(second, nullptr, 1, volume, 0), 5002u);
    EXPECT_EQ(Shared->DeviceId, 0u);
    EXPECT_EQ(Shared->CurrentWaveHandle, 0u);
    EXPECT_EQ(Shared->CurrentWaveOwned, 0u);
    EXPECT_FALSE(ElementOpen(first));
    EXPECT_FALSE(ElementOpen(second));
    EXPECT_EQ(Shared->FirstPlayError, 5002u);
    EXPECT_NE(ErrorKey().find("[VORN2_AlarmSoundsError]\nError=5002\n"), std::string::npos) << ErrorKey();
    std::vector<Command> log = Log();
    EXPECT_EQ(Sequence(log), "open set stop load close") << Describe(log);
}

// The open names the notification window as it is at that moment: 0 while
// the window does not exist yet.
TEST_F(EngineTest, OpenNamesTheWindowOfTheMoment)
{
    const uint32_t windows[] = {0, 0x14000};
    for (uint32_t window : windows) {
        SCOPED_TRACE(window);
        Shared->NotifyWindow = window;
        uint16_t volume = 0;
        uint32_t handle = OpenOneOff(10, &volume);
        size_t opens = Only(Log(), "open").size();
        ASSERT_EQ(LoadWaveOnDevice(handle, nullptr, 1, volume, 0), 0u);
        CloseWaveDevice();
        std::vector<Command> log = Only(Log(), "open");
        ASSERT_EQ(log.size(), opens + 1);
        EXPECT_EQ(log.back().Num("callback"), window);
    }
}

// Closing without an open device sends nothing, yet clears the current-wave
// fields and releases the current wave when it is owned, never a cached one.
TEST_F(EngineTest, CloseWithoutDeviceSendsNothing)
{
    for (uint32_t owned : {1u, 0u}) {
        SCOPED_TRACE(owned);
        uint16_t volume = 0;
        uint32_t handle = OpenOneOff(10, &volume);
        Shared->CurrentWaveHandle = handle;
        Shared->CurrentWaveOwned = owned;
        EXPECT_EQ(CloseWaveDevice(), 0u);
        EXPECT_EQ(ElementOpen(handle), owned == 0);
        EXPECT_EQ(Shared->CurrentWaveHandle, 0u);
        EXPECT_EQ(Shared->CurrentWaveOwned, 0u);
        if (owned == 0)
            Local.MmioClose(handle, 0);
    }
    EXPECT_EQ(Log().size(), 0u) << Describe(Log());
}
