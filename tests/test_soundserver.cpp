// SPDX-License-Identifier: MIT
// Whether a sound server answers: every address form of PULSE_SERVER against
// a real private server, a TCP listener of the test's own and addresses where
// nothing listens, and the runtime directory's socket when the variable is
// unset.
#include "platform/desktop/soundserver.h"
#include "tests/pulse_server.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// A TCP socket on the loopback: listening (`listening`) or bound only, so that
// a connect is refused. Its port in `*port`; the descriptor, -1 on failure.
int LoopbackSocket(bool listening, uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (listening && listen(fd, 4) != 0) || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

TEST(SoundServerTest, AnswersExactlyWhereAServerListens)
{
    TestSession session;
    if (FindProgram("pulseaudio").empty())
        GTEST_SKIP() << "pulseaudio is not installed";
    PulseServer server;
    ASSERT_TRUE(server.Start(session.Root)) << server.Error;

    uint16_t openPort = 0, closedPort = 0;
    int listener = LoopbackSocket(true, &openPort);
    int bound = LoopbackSocket(false, &closedPort);
    ASSERT_GE(listener, 0);
    ASSERT_GE(bound, 0);
    // A socket file whose server has gone: bound, never listening.
    std::string stale = session.Root + "/stale.sock";
    int staleFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(staleFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string empty = session.Root + "/empty-runtime";
    mkdir(empty.c_str(), 0700);

    struct Case {
        const char *Name;
        const char *Server;   // PULSE_SERVER; nullptr = unset
        std::string Runtime;  // XDG_RUNTIME_DIR
        int Expected;
    } cases[] = {
        {"unix: address", nullptr, "", 1},
        {"bare path", nullptr, "", 1},
        {"machine id before the address", nullptr, "", 1},
        {"the second of a list", nullptr, "", 1},
        {"nothing at the path", nullptr, "", 0},
        {"stale socket file", nullptr, "", 0},
        {"TCP listener", nullptr, "", 1},
        {"TCP port refused", nullptr, "", 0},
        {"unset: the runtime directory's socket", nullptr, server.RuntimeDir, 1},
        {"empty counts as unset", "", server.RuntimeDir, 1},
        {"unset, no server in the runtime directory", nullptr, empty, 0},
        {"unset, no runtime directory", nullptr, "", 0},
    };
    std::string values[] = {
        "unix:" + server.Socket,
        server.Socket,
        "{0123abcd}unix:" + server.Socket,
        "unix:" + session.Root + "/none unix:" + server.Socket,
        "unix:" + session.Root + "/none",
        "unix:" + stale,
        "tcp:127.0.0.1:" + std::to_string(openPort),
        "tcp4:127.0.0.1:" + std::to_string(closedPort),
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.Name);
        if (i < std::size(values))
            setenv("PULSE_SERVER", values[i].c_str(), 1);
        else if (c.Server)
            setenv("PULSE_SERVER", c.Server, 1);
        else
            unsetenv("PULSE_SERVER");
        if (c.Runtime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", c.Runtime.c_str(), 1);
        EXPECT_EQ(SoundServerAnswers(), c.Expected);
    }

    // The server stopped: its own address answers no more.
    setenv("PULSE_SERVER", ("unix:" + server.Socket).c_str(), 1);
    server.Stop();
    EXPECT_EQ(SoundServerAnswers(), 0);
    unsetenv("PULSE_SERVER");
    close(listener);
    close(bound);
    close(staleFd);
}

} // namespace
