// SPDX-License-Identifier: MIT
// Inside the host only: the system calls behind files and locks. Each passes
// through the fault countdown armed by FaultArm, so tests can make the Nth
// call fail. Linux types are fine here; this header is not part of the API.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

int SeamOpen(const char *path, int flags, mode_t mode);
int SeamOpenAt(int dirFd, const char *path, int flags, mode_t mode);
ssize_t SeamRead(int fd, void *buffer, size_t size);
ssize_t SeamWrite(int fd, const void *buffer, size_t size);
int SeamFsync(int fd);
int SeamRename(const char *from, const char *to);
int SeamFlock(int fd, int operation);
// fcntl with F_OFD_GETLK or F_OFD_SETLK(W).
int SeamLockRange(int fd, int command, struct flock *lock);
int SeamFtruncate(int fd, off_t size);
void *SeamMmap(void *address, size_t size, int protection, int flags, int fd, off_t offset);
