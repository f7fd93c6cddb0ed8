// SPDX-License-Identifier: MIT
// The seam for the system calls behind files and locks, and its fault
// countdown. Only this file calls open, read, write, fsync, rename, flock,
// ftruncate and mmap for the host's files and segments.
#include "platform/kernel/seam.h"
#include "platform/kernel/fault.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#if TOLV_FAULT_SEAM
// Countdown state (only in a build with the tests: the product has no
// way to make its own calls fail). FaultCountdown 0 = disarmed; otherwise the call that brings
// it to 1 fails (and, when persistent, every call after it).
static std::atomic<uint32_t> FaultCountdown{0};
static std::atomic<int> FaultErrno{0};
static std::atomic<uint32_t> FaultPersistent{0};
static std::atomic<uint32_t> FaultHitCount{0};

HOST_API void FaultArm(uint32_t nthCall, int errnoValue, uint32_t persistent)
{
    FaultHitCount = 0;
    FaultErrno = errnoValue;
    FaultPersistent = persistent;
    FaultCountdown = nthCall;
}

HOST_API void FaultDisarm(void) { FaultCountdown = 0; }

HOST_API uint32_t FaultHits(void) { return FaultHitCount; }

// True when this call is to fail; errno is then set.
static bool FaultFires(void)
{
    uint32_t n = FaultCountdown.load();
    while (n != 0) {
        if (n == 1) {
            if (!FaultPersistent && !FaultCountdown.compare_exchange_weak(n, 0))
                continue;
            FaultHitCount++;
            errno = FaultErrno;
            return true;
        }
        if (FaultCountdown.compare_exchange_weak(n, n - 1))
            return false;
    }
    return false;
}
#else
static bool FaultFires(void) { return false; }
#endif

int SeamOpen(const char *path, int flags, mode_t mode)
{
    if (FaultFires())
        return -1;
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int SeamOpenAt(int dirFd, const char *path, int flags, mode_t mode)
{
    if (FaultFires())
        return -1;
    int fd;
    do
        fd = openat(dirFd, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t SeamRead(int fd, void *buffer, size_t size)
{
    if (FaultFires())
        return -1;
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t SeamWrite(int fd, const void *buffer, size_t size)
{
    if (FaultFires())
        return -1;
    ssize_t n;
    do
        n = write(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

int SeamFsync(int fd)
{
    if (FaultFires())
        return -1;
    return fsync(fd);
}

int SeamRename(const char *from, const char *to)
{
    if (FaultFires())
        return -1;
    return rename(from, to);
}

int SeamFlock(int fd, int operation)
{
    if (FaultFires())
        return -1;
    int r;
    do
        r = flock(fd, operation);
    while (r < 0 && errno == EINTR);
    return r;
}

int SeamLockRange(int fd, int command, struct flock *lock)
{
    if (FaultFires())
        return -1;
    int r;
    do
        r = fcntl(fd, command, lock);
    while (r < 0 && errno == EINTR);
    return r;
}

int SeamFtruncate(int fd, off_t size)
{
    if (FaultFires())
        return -1;
    return ftruncate(fd, size);
}

void *SeamMmap(void *address, size_t size, int protection, int flags, int fd, off_t offset)
{
    if (FaultFires())
        return MAP_FAILED;
    return mmap(address, size, protection, flags, fd, offset);
}
