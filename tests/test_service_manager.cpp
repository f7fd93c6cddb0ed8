// SPDX-License-Identifier: MIT
// `tolv shell` under a service manager: it says READY=1 on the
// notification socket once it serves alarms and STOPPING=1 when it begins
// to stop (sd_notify's datagram protocol, path and abstract sockets), and
// its lines carry journal priorities exactly when its output is the
// journal's stream. The socket and the stream are the test's own.
#include "tests/service_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// A datagram socket as a service manager listens on; Name is what
// NOTIFY_SOCKET carries ("@..." for the abstract namespace).
struct NotifySocket {
    int Fd = -1;
    std::string Name;
    NotifySocket(const std::string &path, bool abstract)
    {
        Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        socklen_t length;
        if (abstract) {
            memcpy(address.sun_path + 1, path.data(), path.size());
            length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            Name = "@" + path;
        } else {
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            length = sizeof address;
            Name = path;
        }
        if (bind(Fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            close(Fd);
            Fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (Fd >= 0)
            close(Fd);
    }
    // The next datagram, or "" after `timeoutMs`.
    std::string Receive(int timeoutMs)
    {
        pollfd p = {Fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return "";
        char buffer[512];
        ssize_t n = recv(Fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }
};

struct ServiceManagerTest : ServiceTest {};

TEST_F(ServiceManagerTest, ReadyAfterTheReadyLineAndStoppingAtStop)
{
    struct Row {
        const char *Name;
        bool Abstract;
    } rows[] = {{"socket path", false}, {"abstract socket", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        NotifySocket manager(row.Abstract ? "tolv-test-notify-" + std::to_string(getpid())
                                          : Session.Root + "/notify",
                             row.Abstract);
        ASSERT_GE(manager.Fd, 0);
        Shell.Captured.clear();
        Spawn(Shell, {BinPath("tolv"), "shell"}, {"NOTIFY_SOCKET=" + manager.Name});
        std::string message = manager.Receive(20000);
        EXPECT_EQ(message, "READY=1");
        // Sent after the ready line was written: it is there already.
        EXPECT_TRUE(Shell.WaitForShellReady(100)) << Shell.Captured;
        // An alarm is served at once: the service was ready when it said so.
        std::vector<AlarmAnswer> answers = Alarm({"999"});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].Source, "from the service");
        EXPECT_EQ(manager.Receive(200), "") << "nothing more while it runs";
        Signal(Shell, SIGTERM);
        EXPECT_EQ(manager.Receive(10000), "STOPPING=1");
        EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
        Shell.Pid = -1;
    }
}

// Lines get "<N>" only on a stream that JOURNAL_STREAM names: errors <3>,
// warnings <4>, the rest <6>.
TEST_F(ServiceManagerTest, JournalPrioritiesOnlyOnTheJournalStream)
{
    const std::string journal = Session.Root + "/journal";
    // A speaker that cannot sound: a warning among the information lines.
    const std::vector<std::string> env = {"TOLV_SPEAKER=alsa:nosuch"};
    struct Row {
        const char *Name;
        bool Named;   // JOURNAL_STREAM names the stream the shell writes to
    } rows[] = {{"the journal's stream", true}, {"another stream", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        unlink(journal.c_str());
        int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(row.Named ? st.st_ino : st.st_ino + 1);
        // The shell's output goes to the file, as systemd hands it the journal.
        std::string command = "exec '" + BinPath("tolv") + "' shell >>'" + journal + "' 2>&1";
        std::vector<std::string> extra = env;
        extra.push_back("JOURNAL_STREAM=" + stream);
        Child shell;
        Spawn(shell, {"/bin/sh", "-c", command}, extra);
        close(fd);
        std::string text;
        for (int i = 0; i < 400 && text.find("ready: ") == std::string::npos; i++) {
            usleep(20000);
            text = ReadFile(journal);
        }
        Signal(shell, SIGTERM);
        EXPECT_EQ(shell.Wait(10000), 0);
        text = ReadFile(journal);
        const char *ready = row.Named ? "\n<6>ready: " : "\nready: ";
        const char *warning = row.Named ? "<4>tolv shell: the speaker (alsa:nosuch) cannot sound"
                                        : "tolv shell: the speaker (alsa:nosuch) cannot sound";
        EXPECT_NE(("\n" + text).find(ready), std::string::npos) << text;
        EXPECT_NE(text.find(warning), std::string::npos) << text;
        EXPECT_NE(text.find(row.Named ? "<6>stopping (signal 15)" : "\nstopping (signal 15)"), std::string::npos)
            << text;
        if (row.Named) {
            // Every line carries its priority.
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                SCOPED_TRACE(line);
                EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0);
            }
        } else {
            EXPECT_EQ(text.find("<6>"), std::string::npos) << text;
            EXPECT_EQ(text.find("<4>"), std::string::npos) << text;
        }
    }
}

} // namespace
