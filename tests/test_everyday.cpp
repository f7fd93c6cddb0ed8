// SPDX-License-Identifier: MIT
// What programs on a desktop do every day, against a real `tolv shell`:
// fork after an alarm, fork inside the service, raise from many threads and
// processes while a tune plays.
#include "tests/service_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EverydayTest : ServiceTest {
    // Truth value: a `tolv alarm 999` now is answered by the service.
    bool ShellServes()
    {
        std::vector<AlarmAnswer> a = Alarm({"999"});
        if (a.size() != 1)
            return false;
        return a[0].Answer == 1 && a[0].Source == "from the service";
    }
};

// Counts the lines of `output` that start with `prefix`.
int LinesStartingWith(const std::string &output, const std::string &prefix)
{
    int n = 0;
    size_t at = 0;
    while ((at = output.find(prefix, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n')
            n++;
        at += prefix.size();
    }
    return n;
}

// A raiser's children, however they are started and end, leave the service
// running; each child that raises is served, and so is the parent after
// them. The service answers 999 (reload the volume) with 1 at once.
TEST_F(EverydayTest, ForkedChildrenOfARaiserLeaveTheServiceRunning)
{
    StartShell();
    struct Case {
        const char *How;
        const char *Why;
    };
    const Case cases[] = {
        {"exit", "the child runs the inherited exit handler and the library's detach"},
        {"_exit", "the child ends without exit handlers"},
        {"exec", "the child becomes another program that raises on its own"},
        {"daemon", "daemon(3): the child's parent exits at once, the grandchild raises"},
        {"spawn", "posix_spawn starts a program without a fork handler"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.How) + ": " + c.Why);
        std::string output;
        ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "forks", "3", c.How, "999", "1"}, &output), 0)
            << output;
        EXPECT_NE(output.find("first 1\n"), std::string::npos) << output;
        int served = 0;
        sscanf(output.c_str() + output.find("children"), "children %*d answered %d", &served);
        served += LinesStartingWith(output, "alarm 999 1 ");   // exec and spawn children print their own
        EXPECT_EQ(served, 3) << output;
        unsigned code = 0, answer = 0;
        double tookMs = 0;
        ASSERT_EQ(sscanf(output.c_str() + output.find("parent"), "parent %u %u %lf", &code, &answer, &tookMs), 3)
            << output;
        EXPECT_EQ(answer, 1u) << output;
        EXPECT_TRUE(ShellServes()) << "the service stopped after the children and the raiser ended\n"
                                   << Shell.Captured;
    }
    EXPECT_EQ(Shell.Wait(0), -1) << "the shell is still running";
}

// A thousand children in a row, every tenth raising: nothing counts down
// the parent's attach, and the raiser's own next alarm after a child is
// not held up by anything the child kept.
TEST_F(EverydayTest, AThousandForksInARow)
{
    StartShell();
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("helper_tolv_client"), "forks", "1000", "exit", "999", "10"}, &output, {},
                               120000),
              0)
        << output;
    int count = 0, served = 0;
    ASSERT_EQ(sscanf(output.c_str() + output.find("children"), "children %d answered %d", &count, &served), 2)
        << output;
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(served, 100);
    unsigned code = 0, answer = 0;
    double tookMs = 0;
    ASSERT_EQ(sscanf(output.c_str() + output.find("parent"), "parent %u %u %lf", &code, &answer, &tookMs), 3);
    EXPECT_EQ(answer, 1u);
    EXPECT_LT(tookMs, 1000.0) << "the service answers 999 at once";
    EXPECT_TRUE(ShellServes()) << Shell.Captured;
}

// The service process itself forks: each child raises and exits without
// stopping the parent's service or waiting for threads it does not have
// (the stop waits up to 800 ms for them), and later raisers are served.
TEST_F(EverydayTest, TheServiceProcessForks)
{
    Child service;
    Spawn(service, {BinPath("helper_tolv_client"), "start", "forks", "10"}, {"VELDRANE_PROCESS=YES"});
    ASSERT_TRUE(service.WaitForOutput("ready", 20000)) << service.Captured;
    int count = 0, answered = 0;
    double longestMs = 0;
    size_t at = service.Captured.find("forked");
    ASSERT_NE(at, std::string::npos) << service.Captured;
    ASSERT_EQ(sscanf(service.Captured.c_str() + at, "forked %d answered %d longest %lf", &count, &answered,
                     &longestMs),
              3);
    EXPECT_EQ(answered, 10) << "a child of the service raises through its parent's dispatcher";
    EXPECT_LT(longestMs, 400.0) << "a child's exit waited for service threads it does not have";
    std::vector<AlarmAnswer> a = Alarm({"999"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Source, "from the service") << service.Captured;
    Signal(service, SIGTERM);
    EXPECT_EQ(service.Wait(10000), 0);
}

} // namespace
