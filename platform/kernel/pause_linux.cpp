// SPDX-License-Identifier: MIT
// Pause points for tests (see pause.h): plain FIFOs in a directory the test
// names, so that any process it starts, however deep, can be held.
#include "platform/kernel/pause.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if TOLV_PAUSE_POINTS
// Truth value: `name` is one of the comma-separated names in `list`, which
// ends at `end`.
static int IsListed(const char *list, const char *end, const char *name)
{
    size_t length = strlen(name);
    const char *at = list;
    while (at < end) {
        const char *comma = static_cast<const char *>(memchr(at, ',', size_t(end - at)));
        const char *stop = comma ? comma : end;
        if (size_t(stop - at) == length && memcmp(at, name, length) == 0)
            return 1;
        at = stop + 1;
    }
    return 0;
}

HOST_API void PausePoint(const char *name)
{
    // The test names the points in the environment of the process it
    // starts; read once, since the dispatcher passes here at every request
    // and a getenv scans the whole environment.
    static const char *const spec = getenv("TOLV_TEST_PAUSE");
    if (spec == nullptr)
        return;
    const char *at = strchr(spec, '@');
    if (at == nullptr || !IsListed(spec, at, name))
        return;
    const char *dir = at + 1;
    long tid = syscall(SYS_gettid);
    char goPath[4096], arrivePath[4096], line[160];
    if (snprintf(goPath, sizeof goPath, "%s/%s.%ld.go", dir, name, tid) >= int(sizeof goPath) ||
        snprintf(arrivePath, sizeof arrivePath, "%s/arrive", dir) >= int(sizeof arrivePath))
        return;
    // Open for reading and writing: never blocks, and the test's write end
    // finds a reader as soon as the arrival line is out.
    if (mkfifo(goPath, 0600) != 0 && errno != EEXIST)
        return;
    int go = open(goPath, O_RDWR | O_CLOEXEC);
    if (go < 0)
        goto unlink_go;
    {
        int arrive = open(arrivePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (arrive < 0)
            goto close_go;
        int n = snprintf(line, sizeof line, "%s %ld %ld\n", name, long(getpid()), tid);
        ssize_t written = write(arrive, line, size_t(n));
        close(arrive);
        if (written != n)
            goto close_go;
    }
    for (;;) {
        pollfd p = {go, POLLIN, 0};
        int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            char byte;
            while (read(go, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        break;
    }
close_go:
    close(go);
unlink_go:
    unlink(goPath);
}
#endif
