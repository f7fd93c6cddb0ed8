// SPDX-License-Identifier: MIT
// A program that moves from session to session (its TOLV_RUNTIME_DIR
// changes between alarms) is served in each by that session's own service,
// and what it held of the session it left is given back.
#include "tests/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

using namespace testsupport;

namespace {

// One session of the run: its directories, the tune its profile names for
// code 9, and its shell.
struct SwitchSession {
    std::string Root, RuntimeDir, Prefix, SpeakerLog;
    Child Shell;
};

void LayOut(SwitchSession &s, const std::string &root)
{
    s.Root = root;
    s.RuntimeDir = root + "/run";
    s.Prefix = root + "/prefix";
    s.SpeakerLog = root + "/speaker.log";
    mkdir(root.c_str(), 0700);
    mkdir(s.RuntimeDir.c_str(), 0700);
    mkdir(s.Prefix.c_str(), 0700);
    mkdir((s.Prefix + "/drive_c").c_str(), 0700);
    WriteFile(s.Prefix + "/drive_c/T.$$A", TuneSectionText("T", 290, {"04 00"}));   // one 28 ms note, 784 Hz
    WriteFile(s.Prefix + "/drive_c/VORN.INI",
              "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n9=C:\\T.$$A\n");
}

// The rest of the next whole line of `child` from `*at` on that begins with
// `prefix`, waiting up to 10 s; `*at` moves past it.
bool NextLine(Child &child, const std::string &prefix, size_t *at, std::string *rest)
{
    int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
    for (;;) {
        size_t begin = child.Captured.find(prefix, *at);
        size_t newline = begin == std::string::npos ? begin : child.Captured.find('\n', begin);
        if (newline != std::string::npos) {
            *rest = child.Captured.substr(begin + prefix.size(), newline - begin - prefix.size());
            *at = newline;
            return true;
        }
        if (MonotonicNs() > end)
            return false;
        child.WaitForOutput("\n\n", 20);   // reads what is there
    }
}

size_t TonesAt784(const std::string &log)
{
    size_t n = 0;
    for (const Tone &t : ReadTones(log))
        n += t.FrequencyHz == 784;
    return n;
}

// One program through a hundred sessions, each served by its own shell (ten
// run at a time, to stay within the machine's limits): every alarm reaches
// the service of the session in force, which answers it and sounds it in
// that session alone; the program holds no more descriptors after the
// hundredth session than after the first. Before, only the first session
// served it, and from the 32nd its segments ran out.
TEST(SessionSwitch, OneProgramIsServedInEachOfAHundredSessions)
{
    enum { Sessions = 100, Batch = 10 };
    TestSession base;
    unsetenv("DISPLAY");
    std::vector<SwitchSession> sessions(Sessions);
    for (int i = 0; i < Sessions; i++)
        LayOut(sessions[size_t(i)], base.Root + "/s" + std::to_string(i));

    std::string fifo = base.Root + "/lines";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child program;
    Spawn(program, {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", BinPath("helper_session_switcher"), fifo});
    int lines = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(lines, 0);

    int firstDescriptors = -1, lastDescriptors = -1;
    size_t read = 0;
    for (int start = 0; start < Sessions; start += Batch) {
        for (int i = start; i < start + Batch; i++) {
            SwitchSession &s = sessions[size_t(i)];
            Spawn(s.Shell, {BinPath("tolv"), "shell"},
                  {"TOLV_RUNTIME_DIR=" + s.RuntimeDir, "TOLV_PREFIX=" + s.Prefix, "TOLV_SPEAKER=log:" + s.SpeakerLog});
        }
        for (int i = start; i < start + Batch; i++)
            ASSERT_TRUE(sessions[size_t(i)].Shell.WaitForShellReady(30000)) << sessions[size_t(i)].Shell.Captured;
        for (int i = start; i < start + Batch; i++) {
            SCOPED_TRACE("session " + std::to_string(i));
            SwitchSession &s = sessions[size_t(i)];
            std::string line = s.RuntimeDir + " 9\n";
            ASSERT_EQ(write(lines, line.data(), line.size()), ssize_t(line.size()));
            std::string reply;
            ASSERT_TRUE(NextLine(program, "answer " + s.RuntimeDir + " ", &read, &reply)) << program.Captured;
            unsigned answer = 0, pid = 0;
            int descriptors = 0;
            char outcome[16] = "";
            ASSERT_EQ(sscanf(reply.c_str(), "%u %15s %u %d", &answer, outcome, &pid, &descriptors), 4) << reply;
            EXPECT_EQ(answer, 1u);
            EXPECT_STREQ(outcome, "service") << "answered by a service, not by the time limit";
            EXPECT_EQ(pid, unsigned(s.Shell.Pid)) << "the service of the session in force";
            int64_t end = MonotonicNs() + int64_t(5000) * 1000000;
            while (TonesAt784(s.SpeakerLog) == 0 && MonotonicNs() < end)
                usleep(10000);
            EXPECT_EQ(TonesAt784(s.SpeakerLog), 1u) << "sounded in its own session";
            if (firstDescriptors < 0)
                firstDescriptors = descriptors;
            lastDescriptors = descriptors;
        }
        for (int i = start; i < start + Batch; i++) {
            Signal(sessions[size_t(i)].Shell, SIGTERM);
            EXPECT_EQ(sessions[size_t(i)].Shell.Wait(20000), 0) << sessions[size_t(i)].Shell.Captured;
        }
    }
    close(lines);
    EXPECT_EQ(program.Wait(10000), 0) << program.Captured;
    EXPECT_LE(lastDescriptors, firstDescriptors) << "what each session held was given back";
    for (int i = 0; i < Sessions; i++)
        EXPECT_EQ(TonesAt784(sessions[size_t(i)].SpeakerLog), 1u) << "session " << i << " sounded once";
}

} // namespace
