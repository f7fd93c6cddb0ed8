// SPDX-License-Identifier: MIT
// The user unit under a real systemd user manager, run privately: its own
// runtime directory and home, in a mount namespace of its own where it
// finds the booted-with-systemd marker it asks for. `systemctl --user start
// tolv` returns only once the service serves (Type=notify), so the alarm
// raised right after is the service's, 10 times of 10; stop ends it
// cleanly; a kill -9 is a failure the unit restarts after. Skipped, with
// the reason, where such a manager cannot run (no unshare, no systemd, no
// right to make a mount namespace).
#include "tests/service_fixture.h"

namespace {

std::string Sh(const std::string &command, int *status = nullptr)
{
    std::string out;
    int rc = testsupport::Run({"/bin/sh", "-c", command + " 2>&1"}, &out);
    if (status)
        *status = rc;
    return out;
}

struct UserManager {
    std::string Home, Runtime;
    Child Manager;
    std::string Systemctl(const std::string &args, int *status = nullptr)
    {
        return Sh("XDG_RUNTIME_DIR='" + Runtime + "' systemctl --user " + args, status);
    }
    // The manager answers once its private socket is there.
    bool Start(std::string *why)
    {
        const char *systemd = "/usr/lib/systemd/systemd";
        if (access(systemd, X_OK) != 0 || Sh("command -v unshare systemctl").find("unshare") == std::string::npos) {
            *why = "systemd or unshare is not installed";
            return false;
        }
        Spawn(Manager, {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec env XDG_RUNTIME_DIR='" +
                            Runtime + "' HOME='" + Home + "' " + systemd + " --user"});
        for (int i = 0; i < 200; i++) {
            int status = -1;
            Systemctl("show-environment", &status);
            if (status == 0)
                return true;
            usleep(50000);
        }
        Manager.Drain();
        *why = "a private systemd --user did not come up (a container without mount namespaces or cgroups?): " +
               Manager.Captured;
        return false;
    }
    ~UserManager()
    {
        if (Manager.Pid > 0) {
            Systemctl("stop tolv");
            Signal(Manager, SIGTERM);
            if (Manager.Wait(10000) == -1) {
                Signal(Manager, SIGKILL);
                Manager.Wait(5000);
            }
        }
    }
};

uint32_t MainPid(UserManager &m)
{
    std::string out = m.Systemctl("show -p MainPID --value tolv");
    return uint32_t(strtoul(out.c_str(), nullptr, 10));
}

TEST(UserUnit, StartServesAtOnceStopAndKillBehaveAsTheUnitSays)
{
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "the default preset runs this test";
#endif
    TestSession session;
    UserManager m;
    m.Home = session.Root + "/home";
    m.Runtime = session.Root + "/xdg";
    ASSERT_EQ(mkdir(m.Home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m.Runtime.c_str(), 0700), 0);
    const std::string units = m.Home + "/.config/systemd/user";
    ASSERT_EQ(system(("mkdir -p '" + units + "/tolv.service.d'").c_str()), 0);
    // The build's own unit, as a user copies it, with the test's session.
    ASSERT_EQ(system(("cp '" TOLV_BIN_DIR "/../tolv.service' '" + units + "/'").c_str()), 0);
    const std::string waves = session.Root + "/waves.wav";
    WriteFile(units + "/tolv.service.d/session.conf",
              "[Service]\nEnvironment=TOLV_RUNTIME_DIR=" + session.RuntimeDir + " TOLV_PREFIX=" + session.Prefix +
                  " TOLV_SPEAKER=log:" + session.SpeakerLog + " TOLV_AUDIO=wav:" + waves +
                  " TOLV_X11_BELL=0 TOLV_LIBPATH=" TOLV_BIN_DIR "\nRestartSec=1\n");
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n");
    std::string why;
    if (!m.Start(&why))
        GTEST_SKIP() << why;

    int status = -1;
    std::string out = m.Systemctl("daemon-reload", &status);
    ASSERT_EQ(status, 0) << out;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        out = m.Systemctl("start tolv", &status);
        ASSERT_EQ(status, 0) << out << m.Systemctl("status tolv");
        // Served by the service, not left to "no service"; on a loaded
        // machine the answer may come from the hand-over's time limit,
        // which a service that runs gives too.
        std::string alarm;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "999"}, &alarm), 0) << alarm;
        EXPECT_EQ(alarm.find("no service"), std::string::npos) << alarm;
        EXPECT_NE(alarm.find("answer 1 (taken care of)"), std::string::npos) << alarm;
        out = m.Systemctl("stop tolv", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(m.Systemctl("is-active tolv"), "inactive\n") << "a clean stop is no failure";
    }

    // A kill -9 is a failure: the unit starts the service again.
    out = m.Systemctl("start tolv", &status);
    ASSERT_EQ(status, 0) << out;
    uint32_t first = MainPid(m);
    ASSERT_GT(first, 0u);
    kill(pid_t(first), SIGKILL);
    uint32_t second = 0;
    for (int i = 0; i < 200 && (second == 0 || second == first); i++) {
        usleep(50000);
        if (m.Systemctl("is-active tolv") == "active\n")
            second = MainPid(m);
    }
    EXPECT_NE(second, 0u) << "not started again after the kill:\n" << m.Systemctl("status tolv");
    EXPECT_NE(second, first);
    std::string alarm;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "999"}, &alarm), 0) << alarm;
    EXPECT_EQ(alarm.find("no service"), std::string::npos) << alarm;
    // The manager saw the service's own READY=1 and STOPPING=1: a stop
    // now is clean and leaves it inactive, not failed.
    out = m.Systemctl("stop tolv", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(m.Systemctl("is-active tolv"), "inactive\n");
}

} // namespace
