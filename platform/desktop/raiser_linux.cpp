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
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Reads the names of live process `pid` (whose /proc entry is already
// known to be this user's) from /proc, into names the caller made empty.
static uint32_t ReadProcessNames(uint32_t pid, char *application, uint32_t applicationSizeBytes, char *binary,
                                 uint32_t binarySizeBytes)
{
    char path[64], text[4096];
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

// The names of the last few raisers. Reading them costs five /proc reads,
// about a tenth of a millisecond before an alarm's answer; a raiser that
// raises again is checked through descriptors kept for it instead, with no
// path to look up. Its pidfd tells that the process named is the one still
// running under its id (it turns readable when that process ends, so a
// reused id is never taken for it); its /proc directory, held open, gives
// its user now and its executable's identity, which tells that it has not
// run another program since.
enum : uint32_t { NamedRaiserCount = 8, RaiserNameBytes = 128 };

struct NamedRaiser {
    uint32_t ProcessId;   // 0: empty
    int ProcessFd, DirectoryFd;
    dev_t ExeDevice;
    ino_t ExeInode;
    char Application[RaiserNameBytes], Binary[RaiserNameBytes];
};

static NamedRaiser NamedRaisers[NamedRaiserCount];
static uint32_t NextNamedRaiser;
static pthread_mutex_t NamedRaisersLock = PTHREAD_MUTEX_INITIALIZER;

static uint32_t ProcessHasEnded(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;
}

static uint32_t ExeIdentity(int directory, dev_t *device, ino_t *inode)
{
    struct stat st;
    if (fstatat(directory, "exe", &st, 0) != 0)
        return 0;
    *device = st.st_dev;
    *inode = st.st_ino;
    return 1;
}

static void CopyName(char *to, uint32_t sizeBytes, const char *from)
{
    if (sizeBytes)
        snprintf(to, sizeBytes, "%s", from);
}

static uint32_t RecallNames(uint32_t pid, char *application, uint32_t applicationSizeBytes, char *binary,
                            uint32_t binarySizeBytes)
{
    uint32_t found = 0;
    pthread_mutex_lock(&NamedRaisersLock);
    for (NamedRaiser &r : NamedRaisers) {
        if (r.ProcessId != pid)
            continue;
        dev_t device;
        ino_t inode;
        struct stat st;
        if (!ProcessHasEnded(r.ProcessFd) && fstat(r.DirectoryFd, &st) == 0 && st.st_uid == geteuid() &&
            ExeIdentity(r.DirectoryFd, &device, &inode) && device == r.ExeDevice && inode == r.ExeInode) {
            CopyName(application, applicationSizeBytes, r.Application);
            CopyName(binary, binarySizeBytes, r.Binary);
            found = 1;
        } else {
            close(r.ProcessFd);
            close(r.DirectoryFd);
            r.ProcessId = 0;
        }
        break;
    }
    pthread_mutex_unlock(&NamedRaisersLock);
    return found;
}

static void RememberNames(uint32_t pid, int fd, int directory, dev_t device, ino_t inode, const char *application,
                          const char *binary)
{
    pthread_mutex_lock(&NamedRaisersLock);
    NamedRaiser &r = NamedRaisers[NextNamedRaiser];
    NextNamedRaiser = (NextNamedRaiser + 1) % NamedRaiserCount;
    if (r.ProcessId != 0) {
        close(r.ProcessFd);
        close(r.DirectoryFd);
    }
    r.ProcessId = pid;
    r.ProcessFd = fd;
    r.DirectoryFd = directory;
    r.ExeDevice = device;
    r.ExeInode = inode;
    CopyName(r.Application, RaiserNameBytes, application);
    CopyName(r.Binary, RaiserNameBytes, binary);
    pthread_mutex_unlock(&NamedRaisersLock);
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
    // Names are kept at the one size the service asks for: a desktop id
    // that does not fit is none, so another size may name differently.
    uint32_t keep = applicationSizeBytes == RaiserNameBytes && binarySizeBytes == RaiserNameBytes;
    if (keep && RecallNames(pid, application, applicationSizeBytes, binary, binarySizeBytes))
        return HostOk;
    // The pidfd is taken before the directory and the reads, so that the
    // names are kept only when the process read is the one it holds (none
    // where the kernel or a sandbox has no pidfds: then every alarm reads).
    int fd = keep ? int(syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u", pid);
    int directory = fd >= 0 ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat st;
    uint32_t rc = HostOk;
    if (directory >= 0 ? fstat(directory, &st) != 0 : stat(path, &st) != 0)
        rc = HostErrorFileNotFound;
    else if (st.st_uid != geteuid())
        rc = HostErrorAccessDenied;
    if (rc == HostOk)
        rc = ReadProcessNames(pid, application, applicationSizeBytes, binary, binarySizeBytes);
    dev_t device = 0;
    ino_t inode = 0;
    // A directory is open only for names to keep.
    if (rc == HostOk && directory >= 0 && ExeIdentity(directory, &device, &inode) && !ProcessHasEnded(fd)) {
        RememberNames(pid, fd, directory, device, inode, application, binary);
        fd = directory = -1;
    }
    if (fd >= 0)
        close(fd);
    if (directory >= 0)
        close(directory);
    return rc;
}
