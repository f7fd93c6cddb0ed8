// SPDX-License-Identifier: MIT
// `tolv shell` checks its settings when it reads them: a malformed
// TOLV_AUDIO or TOLV_SPEAKER, a relative TOLV_PREFIX, or a log:/wav: file
// that cannot be opened is refused at start (status 2) with the accepted
// forms, before `ready`; a tone the log: speaker loses later is counted and
// said.
#include "tests/service_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const char AudioForms[] = "accepted: pulse, pulse:SINK, alsa, alsa:PCM, wav:FILE, null";
const char SpeakerForms[] = "accepted: pcspkr, pulse, pulse:SINK, alsa, alsa:PCM, log:FILE, null";

struct SettingCase {
    const char *Name;
    std::string Setting;   // NAME=value for the shell's environment
    std::string Said;      // what its refusal must say
};

using ShellSettingsTest = ServiceTest;

TEST_F(ShellSettingsTest, BrokenSettingsAreRefusedAtStartWithTheAcceptedForms)
{
    const std::string missingDir = Session.Root + "/no/such/dir";
    const SettingCase cases[] = {
        {"audio: unknown word", "TOLV_AUDIO=speakers", AudioForms},
        {"audio: letter case", "TOLV_AUDIO=PULSE", AudioForms},
        {"audio: near miss", "TOLV_AUDIO=pulsee", AudioForms},
        {"audio: wav without a file", "TOLV_AUDIO=wav:", AudioForms},
        {"audio: wav without a colon", "TOLV_AUDIO=wav", AudioForms},
        {"audio: null takes no target", "TOLV_AUDIO=null:x", AudioForms},
        {"audio: wrong separator", "TOLV_AUDIO=alsa;hw:0", AudioForms},
        {"audio: blank before", "TOLV_AUDIO= null", AudioForms},
        {"audio: a path alone", "TOLV_AUDIO=/tmp/x.wav", AudioForms},
        {"speaker: unknown word", "TOLV_SPEAKER=beeper", SpeakerForms},
        {"speaker: log without a file", "TOLV_SPEAKER=log:", SpeakerForms},
        {"speaker: pcspkr takes no device", "TOLV_SPEAKER=pcspkr:x", SpeakerForms},
        {"prefix: relative", "TOLV_PREFIX=tolv-prefix", "relative path"},
        {"speaker: log in a missing directory", "TOLV_SPEAKER=log:" + missingDir + "/t.log",
         "TOLV_SPEAKER=log:" + missingDir + "/t.log cannot be opened for writing"},
        {"audio: wav in a missing directory", "TOLV_AUDIO=wav:" + missingDir + "/w.wav",
         "TOLV_AUDIO=wav:" + missingDir + "/w.wav cannot be opened for writing"},
        {"speaker: log is a directory", "TOLV_SPEAKER=log:" + Session.Root,
         "TOLV_SPEAKER=log:" + Session.Root + " cannot be opened for writing"},
    };
    for (const SettingCase &row : cases) {
        SCOPED_TRACE(row.Name);
        std::string out;
        int status = testsupport::Run({BinPath("tolv"), "shell"}, &out, {row.Setting}, 20000);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(row.Said), std::string::npos) << out;
        EXPECT_EQ(out.find("ready"), std::string::npos) << "refused before it serves: " << out;
    }
    struct stat info;
    EXPECT_NE(stat(missingDir.c_str(), &info), 0) << "nothing is created for a refused setting";
}

// The accepted forms that need no device start (the others are started by
// the output tests), and an unset variable is the default, not an error.
TEST_F(ShellSettingsTest, AcceptedFormsStart)
{
    const std::vector<std::string> settings[] = {
        {"TOLV_AUDIO=null", "TOLV_SPEAKER=null"},
        {"TOLV_AUDIO=wav:" + Session.Root + "/w.wav", "TOLV_SPEAKER=log:" + Session.Root + "/fresh.log"},
        {"TOLV_AUDIO=null", "TOLV_PREFIX=" + Session.Prefix},
    };
    for (const std::vector<std::string> &env : settings) {
        SCOPED_TRACE(env[0] + " " + env[1]);
        Child shell;
        Spawn(shell, {BinPath("tolv"), "shell"}, env);
        EXPECT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
        Signal(shell, SIGTERM);
        EXPECT_EQ(shell.Wait(10000), 0) << shell.Captured;
    }
}

// The log's disk fills after the start: the tones lost are counted and the
// shell says so, while the service goes on serving.
TEST_F(ShellSettingsTest, ToneLostToAFullDiskIsCountedAndSaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root (CI runs as root)";
    std::string disk = Session.Root + "/disk";
    mkdir(disk.c_str(), 0700);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << strerror(errno);
    std::string log = disk + "/tones.log";
    setenv("TOLV_SPEAKER", ("log:" + log).c_str(), 1);
    StartShell();   // the profile gives code 7 nothing to sound
    int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static const char block[4096] = {};
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    while (fd >= 0 && write(fd, block, 1) > 0) {
    }
    if (fd >= 0)
        close(fd);
    std::string before = ReadFile(log);

    EXPECT_EQ(Alarm({"0"}).at(0).Answer, 1u) << "the warning's own tone";
    EXPECT_EQ(Alarm({"1"}).at(0).Answer, 1u) << "and the note's";
    EXPECT_TRUE(Shell.WaitForOutput("could not be written to log:" + log, 5000)) << Shell.Captured;
    EXPECT_NE(Shell.Captured.find("no space left"), std::string::npos) << Shell.Captured;
    EXPECT_EQ(ReadFile(log), before);
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
    EXPECT_NE(Shell.Captured.find("2 tones could not be written"), std::string::npos) << Shell.Captured;
    umount2(disk.c_str(), MNT_DETACH);
}

} // namespace
