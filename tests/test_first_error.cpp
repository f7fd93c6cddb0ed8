// SPDX-License-Identifier: MIT
// The first device error is never lost: when the profile cannot take it (a
// full disk, the 4 MiB cap) the service holds it in memory, `tolv error show`
// says so, and it is written at the next request once it can be, or at stop.
// The disk is a small tmpfs mounted by the test; the device error is a wave
// whose sound server does not answer (error 5019).
#include "tests/service_fixture.h"

#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const char *const ServerError = "5019";   // no sound server answers

struct FirstErrorTest : ServiceTest {
    std::string Disk, Filler;
    bool Mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small disk needs root (CI runs as root)";
        ServiceTest::SetUp();
        Disk = Session.Root + "/disk";
        Filler = Disk + "/filler";
        mkdir(Disk.c_str(), 0700);
        ASSERT_EQ(mount("tmpfs", Disk.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << strerror(errno);
        Mounted = true;
        // The wave itself lies on the ordinary disk; only the profile is on the small one.
        SF_INFO info = {};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(Session.DriveC("W.WAV").c_str(), SFM_WRITE, &info);
        std::vector<int16_t> samples(800, 3000);
        sf_writef_short(f, samples.data(), 800);
        sf_close(f);
        setenv("MMBASE", Disk.c_str(), 1);
        setenv("TOLV_AUDIO", "pulse", 1);
        setenv("PULSE_SERVER", ("unix:" + Session.Root + "/nobody-listens").c_str(), 1);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        if (Mounted)
            umount2(Disk.c_str(), MNT_DETACH);
        unsetenv("MMBASE");
        unsetenv("PULSE_SERVER");
    }
    std::string Profile() const { return Disk + "/VORN.INI"; }
    // Fills the small disk to the last byte.
    void FillDisk()
    {
        int fd = open(Filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
    }
    std::string ErrorShow()
    {
        std::string out;
        testsupport::Run({BinPath("tolv"), "error", "show"}, &out);
        return out;
    }
    // Waits up to `timeoutMs` for `tolv error show` to print `needle`.
    bool WaitForErrorShow(const std::string &needle, int timeoutMs, std::string *last)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        do {
            *last = ErrorShow();
            if (last->find(needle) != std::string::npos)
                return true;
            usleep(20000);
        } while (MonotonicNs() < end);
        return false;
    }
    bool WaitForProfileText(const std::string &needle, int timeoutMs)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        do {
            if (ReadFile(Profile()).find(needle) != std::string::npos)
                return true;
            usleep(20000);
        } while (MonotonicNs() < end);
        return false;
    }
};

// Disk full at the first device error: held and said so; space freed, the
// next request writes it (or the stop does, when no request comes).
TEST_F(FirstErrorTest, FullDiskHoldsTheErrorUntilSpaceIsFreed)
{
    struct Row {
        const char *Name;
        bool ByStop;   // written at stop rather than at the next request
    } rows[] = {{"written at the next request", false}, {"written at stop", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string before = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=" +
                                   Session.DriveC("W.WAV") + "\n";
        unlink(Filler.c_str());
        WriteFile(Profile(), before);
        FillDisk();
        StartShell();
        ASSERT_EQ(Alarm({"8"}).at(0).Answer, 1u);
        std::string shown;
        EXPECT_TRUE(WaitForErrorShow("held in memory only", 5000, &shown)) << shown;
        EXPECT_NE(shown.find(std::string("first audio device error: ") + ServerError), std::string::npos) << shown;
        EXPECT_NE(shown.find("no space left"), std::string::npos) << shown;
        EXPECT_EQ(ReadFile(Profile()), before) << "the profile is left whole";
        // Further alarms while the disk stays full lose nothing either.
        ASSERT_EQ(Alarm({"999"}).at(0).Answer, 1u);
        EXPECT_EQ(ReadFile(Profile()), before);

        unlink(Filler.c_str());
        if (row.ByStop) {
            Signal(Shell, SIGTERM);
            EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
        } else {
            ASSERT_EQ(Alarm({"999"}).at(0).Answer, 1u);
        }
        EXPECT_TRUE(WaitForProfileText(std::string("Error=") + ServerError, 5000)) << ReadFile(Profile());
        EXPECT_EQ(ReadFile(Profile()).find(before), 0u) << "the rest kept";
        shown = ErrorShow();
        EXPECT_NE(shown.find(std::string("first audio device error: ") + ServerError + "\n"), std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("memory"), std::string::npos) << shown;
        if (!row.ByStop) {
            Signal(Shell, SIGTERM);
            Shell.Wait(10000);
        }
    }
}

// At the cap: the error is held, an edit says why it is refused, and once
// the profile is smaller the next request writes the error.
TEST_F(FirstErrorTest, ProfileAtTheCapHoldsTheErrorAndEditsSayWhy)
{
    umount2(Disk.c_str(), MNT_DETACH);   // room enough for 4 MiB on the ordinary disk
    Mounted = false;
    const std::string head = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=" +
                             Session.DriveC("W.WAV") + "\n[Padding]\n";
    // Whole lines up to 10 bytes below the cap: "Error=5019" and its
    // section cannot be added without passing it.
    std::string padding;
    const size_t cap = 4u << 20;
    for (int i = 0; head.size() + padding.size() + 100 <= cap - 10; i++)
        padding += "k" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    padding += "z=" + std::string(cap - 10 - head.size() - padding.size() - 3, 'x') + "\n";
    const std::string full = head + padding;
    ASSERT_EQ(full.size(), cap - 10);
    WriteFile(Profile(), full);
    StartShell();
    ASSERT_EQ(Alarm({"8"}).at(0).Answer, 1u);
    std::string shown;
    EXPECT_TRUE(WaitForErrorShow("held in memory only", 5000, &shown)) << shown;
    EXPECT_NE(shown.find("the profile would pass the 4 MiB cap"), std::string::npos) << shown;

    std::string out;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "entry", "set", "--force", "9", std::string(200, 'y') + ".wav"}, &out),
              1);
    EXPECT_NE(out.find("the profile would pass the 4 MiB cap"), std::string::npos) << out;
    EXPECT_EQ(out.find("Invalid argument"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(Profile()), full);

    WriteFile(Profile(), head);
    ASSERT_EQ(Alarm({"999"}).at(0).Answer, 1u);
    EXPECT_TRUE(WaitForProfileText(std::string("Error=") + ServerError, 5000));
}

} // namespace
