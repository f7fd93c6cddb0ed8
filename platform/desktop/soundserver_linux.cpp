// SPDX-License-Identifier: MIT
// The sound-server probe on Linux: a plain connect() to each address the
// server could be reached at. A connect that succeeds means a listener; a
// socket file left behind by a server that died refuses, so it reads as no
// server. libpulse is not touched: the probe must stay cheap enough for
// every start of a program that picks its output.
#include "platform/desktop/soundserver.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

enum : uint32_t {
    ServerAddressBytes = 512,
    ServerTcpTimeoutMs = 200,
};

static const char ServerDefaultPort[] = "4713";

// Truth value: something accepts a connection on the unix socket `path`.
static int UnixAnswers(const char *path)
{
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path[0] == 0 || strlen(path) >= sizeof address.sun_path)
        return 0;
    memcpy(address.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
}

// Truth value: a TCP connect to one resolved address completes within the
// time-out. Non-blocking, so an address that drops packets costs the
// time-out and no more.
static int TcpAddressAnswers(const addrinfo *a)
{
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0)
        return 0;
    int answered = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        answered = 1;
    } else if (errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int n;
        do
            n = poll(&p, 1, ServerTcpTimeoutMs);
        while (n < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            answered = 1;
    }
    close(fd);
    return answered;
}

// `hostPort` is HOST, HOST:PORT, [V6] or [V6]:PORT. Truth value.
static int TcpAnswers(const char *hostPort, int family)
{
    char host[ServerAddressBytes];
    const char *port = ServerDefaultPort;
    snprintf(host, sizeof host, "%s", hostPort);
    if (host[0] == '[') {
        char *bracket = strchr(host, ']');
        if (!bracket)
            return 0;
        *bracket = 0;
        if (bracket[1] == ':' && bracket[2])
            port = bracket + 2;
        memmove(host, host + 1, strlen(host + 1) + 1);
    } else {
        char *colon = strchr(host, ':');
        // More than one colon is a bare IPv6 address without a port.
        if (colon && !strchr(colon + 1, ':')) {
            *colon = 0;
            if (colon[1])
                port = colon + 1;
        }
    }
    if (host[0] == 0)
        return 0;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return 0;
    int answered = 0;
    for (const addrinfo *a = found; a && !answered; a = a->ai_next)
        answered = TcpAddressAnswers(a);
    freeaddrinfo(found);
    return answered;
}

// One address of the PULSE_SERVER list. Truth value.
static int AddressAnswers(const char *address)
{
    if (address[0] == '{') {   // {machine-id}: a hint for the server's host, not part of the address
        const char *end = strchr(address, '}');
        if (!end)
            return 0;
        address = end + 1;
    }
    if (strncmp(address, "unix:", 5) == 0)
        return UnixAnswers(address + 5);
    if (address[0] == '/')
        return UnixAnswers(address);
    if (strncmp(address, "tcp4:", 5) == 0)
        return TcpAnswers(address + 5, AF_INET);
    if (strncmp(address, "tcp6:", 5) == 0)
        return TcpAnswers(address + 5, AF_INET6);
    if (strncmp(address, "tcp:", 4) == 0)
        return TcpAnswers(address + 4, AF_UNSPEC);
    return TcpAnswers(address, AF_UNSPEC);
}

HOST_API int SoundServerAnswers(void)
{
    const char *list = getenv("PULSE_SERVER");
    if (list && list[strspn(list, " \t")]) {
        while (*list) {
            list += strspn(list, " \t");
            size_t length = strcspn(list, " \t");
            if (length > 0 && length < ServerAddressBytes) {
                char address[ServerAddressBytes];
                memcpy(address, list, length);
                address[length] = 0;
                if (AddressAnswers(address))
                    return 1;
            }
            list += length;
        }
        return 0;
    }
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] == 0)
        return 0;
    char path[ServerAddressBytes];
    if (snprintf(path, sizeof path, "%s/pulse/native", runtime) >= int(sizeof path))
        return 0;
    return UnixAnswers(path);
}
