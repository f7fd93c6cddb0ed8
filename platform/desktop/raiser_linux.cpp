// SPDX-License-Identifier: MIT
// Who raised an alarm, as a sound server should be told: the process's
// desktop id or executable name. Only /proc of a live process of the same
// user is read; the id itself comes from the hand-over and is trusted for
// nothing else.
#include "platform/desktop/desktop_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::atomic<int32_t> BellsRaising{0};

HOST_API void DesktopBellRaise(int32_t delta) { BellsRaising += delta; }

HOST_API uint32_t DesktopBellRaising(void) { return BellsRaising.load() > 0; }

HOST_API const char *DesktopBellEventId(uint32_t code)
{
    switch (code) {
    case 1: return "dialog-information";
    case 2: return "dialog-error";
    case 3: return "dialog-question";
    case 7: return "service-login";
    default: return "bell-window-system";
    }
}

// Reads at most `size` - 1 bytes of a small /proc file: its length, or -1.
static int ReadSmall(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    ssize_t n;
    do
        n = read(fd, text, size - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return -1;
    text[n] = 0;
    return int(n);
}

static bool EndsWith(const char *text, size_t length, const char *suffix)
{
    size_t m = strlen(suffix);
    return length >= m && memcmp(text + length - m, suffix, m) == 0;
}

HOST_API uint32_t DesktopIdFromCgroup(const char *line, char *id, uint32_t idSizeBytes)
{
    if (idSizeBytes > 0)
        id[0] = 0;
    const char *last = strrchr(line, '/');
    last = last ? last + 1 : line;
    size_t length = strcspn(last, "\n");
    if (length < 5 || strncmp(last, "app-", 4) != 0)
        return 0;
    char unit[256];
    if (length >= sizeof unit)
        return 0;
    memcpy(unit, last + 4, length - 4);
    unit[length - 4] = 0;
    size_t n = length - 4;
    // app-[LAUNCHER-]ID-RANDOM.scope or app-[LAUNCHER-]ID@RANDOM.service
    char *end = nullptr;
    if (EndsWith(unit, n, ".scope")) {
        unit[n - 6] = 0;
        end = strrchr(unit, '-');
    } else if (EndsWith(unit, n, ".service")) {
        unit[n - 8] = 0;
        end = strchr(unit, '@');
        if (end == nullptr)
            end = unit + strlen(unit);
    } else
        return 0;
    if (end == nullptr || end == unit)
        return 0;
    *end = 0;
    const char *start = unit;
    // A launcher's name comes first and has no dot; a desktop id has dots.
    const char *dash = strchr(unit, '-');
    if (dash != nullptr && memchr(unit, '.', size_t(dash - unit)) == nullptr)
        start = dash + 1;
    if (strchr(start, '.') == nullptr || start[0] == 0 || strlen(start) >= idSizeBytes)
        return 0;
    // systemd escapes characters outside its set as \xNN: such an id is left out.
    if (strchr(start, '\\') != nullptr)
        return 0;
    memcpy(id, start, strlen(start) + 1);
    return 1;
}

HOST_API uint32_t DesktopDescribeProcess(uint32_t pid, char *application, uint32_t applicationSizeBytes, char *binary,
                                         uint32_t binarySizeBytes)
{
    if (applicationSizeBytes)
        application[0] = 0;
    if (binarySizeBytes)
        binary[0] = 0;
    if (pid == 0 || pid > 0x3FFFFFFF)
        return HostErrorFileNotFound;
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    if (stat(path, &st) != 0)
        return HostErrorFileNotFound;
    if (st.st_uid != geteuid())
        return HostErrorAccessDenied;
    // A process that has ended but is not yet reaped is no longer live.
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (ReadSmall(path, text, sizeof text) < 0)
        return HostErrorFileNotFound;
    const char *close = strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == 0 || close[2] == 'Z' || close[2] == 'X')
        return HostErrorFileNotFound;
    unsigned parent = 0;
    sscanf(close + 3, "%u", &parent);
    char exe[1024];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        // A replaced executable reads "NAME (deleted)".
        if (EndsWith(exe, size_t(n), " (deleted)"))
            exe[n - 10] = 0;
        const char *base = strrchr(exe, '/');
        snprintf(binary, binarySizeBytes, "%s", base ? base + 1 : exe);
    } else {
        snprintf(path, sizeof path, "/proc/%u/comm", pid);
        int m = ReadSmall(path, text, 64);
        if (m > 0) {
            text[strcspn(text, "\n")] = 0;
            snprintf(binary, binarySizeBytes, "%s", text);
        }
    }
    // The desktop id names the program a desktop started in its own unit,
    // not the programs that one starts in turn (a shell in a terminal):
    // the process whose parent is in another unit.
    char parentGroups[4096] = "";
    snprintf(path, sizeof path, "/proc/%u/cgroup", parent);
    if (parent == 0 || ReadSmall(path, parentGroups, sizeof parentGroups) < 0)
        parentGroups[0] = 0;
    snprintf(path, sizeof path, "/proc/%u/cgroup", pid);
    if (ReadSmall(path, text, sizeof text) > 0 && strcmp(text, parentGroups) != 0) {
        for (char *line = text; *line;) {
            char *next = strchr(line, '\n');
            if (next)
                *next = 0;
            if (DesktopIdFromCgroup(line, application, applicationSizeBytes))
                return HostOk;
            if (!next)
                break;
            line = next + 1;
        }
    }
    snprintf(application, applicationSizeBytes, "%s", binary);
    return HostOk;
}
