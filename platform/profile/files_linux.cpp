// SPDX-License-Identifier: MIT
// File services on Linux: path information, read-only file handles and
// capped text streams over outside files. Every name is mapped by PathMap;
// every open, read and close of a file goes through the fault seam.
//
// Outside files are opened O_RDONLY|O_NONBLOCK|O_CLOEXEC and then checked
// with fstat, so a FIFO, a device or a directory named in a profile is
// refused at once (HostErrorAccessDenied) and never blocks the caller.
// Handles are small numbers (16 bits: a slot and a generation), not file
// descriptors, and are checked on every use, so a stale or invented handle
// is HostErrorInvalidHandle rather than someone else's descriptor.
#include "platform/profile/files.h"
#include "platform/kernel/seam.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint32_t {
    FilePathBytes = 4096,
    FileSlotCount = 128,         // open handles per process
    FileSlotBits = 7,
    FileGenerationLimit = 512,   // handles stay below 65536
    FileAttributeReadOnly = 0x01,
    FileAttributeDirectory = 0x10,
    FileAttributeArchive = 0x20,
};

// ---- Shared with the profile store --------------------------------------------------

// The host result for an errno of an open or stat.
uint32_t HostResultFromErrno(int errnoValue)
{
    switch (errnoValue) {
    case ENOENT: return HostErrorFileNotFound;
    case ENOTDIR:
    case ELOOP: return HostErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return HostErrorAccessDenied;
    case EMFILE:
    case ENFILE: return HostErrorTooManyOpenFiles;
    case ENAMETOOLONG: return HostErrorBufferOverflow;
    case ENOMEM: return HostErrorNotEnoughMemory;
    case ENOSPC:
    case EDQUOT: return HostErrorDiskFull;
    default: return HostErrorIo;
    }
}

// A missing name is HostErrorPathNotFound when its directory is missing too.
static uint32_t MissingResult(const char *linuxPath)
{
    char dir[FilePathBytes];
    size_t length = strlen(linuxPath);
    if (length >= sizeof dir)
        return HostErrorPathNotFound;
    memcpy(dir, linuxPath, length + 1);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        return HostErrorFileNotFound;   // in the current directory, which exists
    if (slash == dir)
        slash[1] = 0;
    else
        slash[0] = 0;
    struct stat info;
    if (stat(dir, &info) == 0 && S_ISDIR(info.st_mode))
        return HostErrorFileNotFound;
    return HostErrorPathNotFound;
}

// Opens the Linux path `linuxPath` read-only if it is a regular file. HostOk
// with `*fd` and `*info` filled, else a host result and no descriptor.
// Non-regular files are refused by stat before the open (so a device is never
// even opened) and again by fstat after it (the name may have changed).
uint32_t OpenRegularFile(const char *linuxPath, int *fd, struct stat *info)
{
    *fd = -1;
    if (stat(linuxPath, info) == 0 && !S_ISREG(info->st_mode))
        return HostErrorAccessDenied;
    int opened = SeamOpen(linuxPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (opened < 0) {
        int e = errno;
        return e == ENOENT ? MissingResult(linuxPath) : HostResultFromErrno(e);
    }
    if (fstat(opened, info) != 0 || !S_ISREG(info->st_mode)) {
        close(opened);
        return HostErrorAccessDenied;
    }
    *fd = opened;
    return HostOk;
}

// ---- Files the host writes -----------------------------------------------------------

enum : uint32_t { FileLinkHopLimit = 8 };

static int IsTrustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

// Truth value: only this user (or root) may add, remove or rename names in
// the directory `info` describes.
static int IsPrivateDirectory(const struct stat *info)
{
    if (!IsTrustedOwner(info->st_uid) || (info->st_mode & S_IWOTH))
        return 0;
    return (info->st_mode & S_IWGRP) == 0 || info->st_gid == getegid();
}

// Copies the directory part of `path` into `dir` ("." for a bare name).
static uint32_t DirectoryOf(const char *path, char *dir, uint32_t dirSizeBytes)
{
    size_t length = strlen(path);
    if (length + 2 > dirSizeBytes)
        return HostErrorBufferOverflow;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
        return HostOk;
    }
    size_t cut = slash == path ? 1 : size_t(slash - path);
    memcpy(dir, path, cut);
    dir[cut] = 0;
    return HostOk;
}

static uint32_t CopyName(char *out, uint32_t outSizeBytes, const char *name)
{
    size_t length = strlen(name);
    if (out == nullptr || outSizeBytes == 0)
        return HostOk;
    if (length >= outSizeBytes) {
        out[0] = 0;
        return HostErrorBufferOverflow;
    }
    memcpy(out, name, length + 1);
    return HostOk;
}

// Truth value: an existing file in a directory others may write is one
// this user may append to: ours (or root's) and not a second name of
// another file, which a hard link planted there would be.
static int IsOwnFileThere(const struct stat *file)
{
    return IsTrustedOwner(file->st_uid) && (!S_ISREG(file->st_mode) || file->st_nlink <= 1);
}

// Walks the links at the end of `linuxPath`. `*directory` receives the
// stat of the directory that holds the final name, `*exists` whether that
// name is there (`*file` its lstat).
static uint32_t ResolveWriteTarget(const char *linuxPath, uint32_t privacy, char *target, uint32_t targetSizeBytes,
                                   struct stat *directory, struct stat *file, int *exists)
{
    char current[FilePathBytes], dir[FilePathBytes], link[FilePathBytes];
    *exists = 0;
    if (strlen(linuxPath) >= sizeof current || linuxPath[0] == 0)
        return HostErrorBufferOverflow;
    strcpy(current, linuxPath);
    for (uint32_t hop = 0;; hop++) {
        if (DirectoryOf(current, dir, sizeof dir) != HostOk)
            return HostErrorBufferOverflow;
        if (stat(dir, directory) != 0 || !S_ISDIR(directory->st_mode))
            return HostErrorPathNotFound;
        if (lstat(current, file) != 0) {
            if (errno != ENOENT)
                return HostResultFromErrno(errno);
            break;
        }
        if (!S_ISLNK(file->st_mode)) {
            *exists = 1;
            break;
        }
        if (!IsTrustedOwner(file->st_uid) || !IsTrustedOwner(directory->st_uid)) {
            CopyName(target, targetSizeBytes, current);
            return HostErrorUnsafeLink;
        }
        if (hop + 1 >= FileLinkHopLimit)
            return HostErrorPathNotFound;
        ssize_t n = readlink(current, link, sizeof link - 1);
        if (n <= 0)
            return HostErrorPathNotFound;
        link[n] = 0;
        if (link[0] == '/') {
            strcpy(current, link);
        } else {
            if (strlen(dir) + 1 + size_t(n) + 1 > sizeof current)
                return HostErrorBufferOverflow;
            size_t dirLength = strlen(dir);
            memcpy(current, dir, dirLength);
            current[dirLength] = '/';
            memcpy(current + dirLength + 1, link, size_t(n) + 1);
        }
    }
    if (privacy == FileWritePrivate && !IsPrivateDirectory(directory)) {
        CopyName(target, targetSizeBytes, dir);
        return HostErrorUnsafeDirectory;
    }
    if (*exists && !IsPrivateDirectory(directory) && !IsOwnFileThere(file)) {
        CopyName(target, targetSizeBytes, current);
        return HostErrorUnsafeLink;
    }
    return CopyName(target, targetSizeBytes, current);
}

HOST_API uint32_t FileWriteTarget(const char *linuxPath, uint32_t privacy, char *target, uint32_t targetSizeBytes)
{
    if (linuxPath == nullptr || target == nullptr || targetSizeBytes == 0)
        return HostErrorInvalidParameter;
    struct stat directory, file;
    int exists;
    return ResolveWriteTarget(linuxPath, privacy, target, targetSizeBytes, &directory, &file, &exists);
}

HOST_API uint32_t FileOpenForWrite(const char *linuxPath, uint32_t privacy, int32_t flags, uint32_t mode, int32_t *fd,
                                   char *refused, uint32_t refusedSizeBytes)
{
    if (fd == nullptr || linuxPath == nullptr)
        return HostErrorInvalidParameter;
    *fd = -1;
    if (refused && refusedSizeBytes)
        refused[0] = 0;
    char target[FilePathBytes];
    struct stat directory, file;
    int exists;
    uint32_t rc = ResolveWriteTarget(linuxPath, privacy, target, sizeof target, &directory, &file, &exists);
    if (rc != HostOk) {
        if (rc == HostErrorUnsafeLink || rc == HostErrorUnsafeDirectory)
            CopyName(refused, refusedSizeBytes, target);
        return rc;
    }
    int opened = SeamOpen(target, flags | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
    if (opened < 0) {
        int e = errno;
        // A link put there since the look above.
        if (e == ELOOP) {
            CopyName(refused, refusedSizeBytes, target);
            return HostErrorUnsafeLink;
        }
        return e == ENOENT ? MissingResult(target) : HostResultFromErrno(e);
    }
    // The name may have been swapped for another user's file since the look.
    struct stat now;
    if (fstat(opened, &now) != 0 || (!IsPrivateDirectory(&directory) && !IsOwnFileThere(&now))) {
        close(opened);
        CopyName(refused, refusedSizeBytes, target);
        return HostErrorUnsafeLink;
    }
    *fd = opened;
    return HostOk;
}

// /proc/locks lines read "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END";
// blocked waiters carry "->" after the number and are skipped.
HOST_API uint32_t FileLockHolder(int32_t fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return 0;
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    char line[256];
    uint32_t holder = 0;
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        if (strstr(line, "->") != nullptr)
            continue;
        char kind[16], advice[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, advice, access, &pid, &major, &minor, &inode) != 7)
            continue;
        if (pid > 0 && inode == uint64_t(info.st_ino) && major == major(info.st_dev) && minor == minor(info.st_dev))
            holder = uint32_t(pid);
    }
    fclose(locks);
    return holder;
}

// ---- Path information ----------------------------------------------------------------

static void DosDateTime(time_t when, uint16_t *date, uint16_t *timeOfDay)
{
    struct tm local;
    *date = 0;
    *timeOfDay = 0;
    if (localtime_r(&when, &local) == nullptr || local.tm_year < 80 || local.tm_year > 80 + 127)
        return;
    *date = uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    *timeOfDay = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

// Level 1 only. Sizes of 4 GiB and more read 0xFFFFFFFF: callers compare the
// size with small limits (load into memory below 64000 bytes), and a
// saturated size sends them down the capped path instead of wrapping to a
// small number. Linux keeps no creation time that stat gives, so creation
// reads as the last write.
HOST_API uint32_t PathQueryInfo(const char *dosPath, uint32_t level, void *buffer, uint32_t sizeBytes)
{
    if (level != FileInfoStandard)
        return HostErrorInvalidParameter;
    if (buffer == nullptr || sizeBytes < sizeof(FileStatus))
        return HostErrorBufferOverflow;
    char path[FilePathBytes];
    uint32_t rc = PathMap(dosPath, path, sizeof path);
    if (rc != HostOk)
        return rc;
    struct stat info;
    if (stat(path, &info) != 0) {
        int e = errno;
        return e == ENOENT ? MissingResult(path) : HostResultFromErrno(e);
    }
    FileStatus status;
    memset(&status, 0, sizeof status);
    DosDateTime(info.st_mtime, &status.CreationDate, &status.CreationTime);
    DosDateTime(info.st_atime, &status.AccessDate, &status.AccessTime);
    DosDateTime(info.st_mtime, &status.WriteDate, &status.WriteTime);
    uint64_t size = S_ISREG(info.st_mode) ? uint64_t(info.st_size) : 0;
    uint64_t allocated = S_ISREG(info.st_mode) ? uint64_t(info.st_blocks) * 512 : 0;
    status.FileSizeBytes = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
    status.AllocatedSizeBytes = allocated > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(allocated);
    if (S_ISDIR(info.st_mode))
        status.Attributes |= FileAttributeDirectory;
    else
        status.Attributes |= FileAttributeArchive;
    if ((info.st_mode & S_IWUSR) == 0)
        status.Attributes |= FileAttributeReadOnly;
    memcpy(buffer, &status, sizeof status);
    return HostOk;
}

// ---- File handles --------------------------------------------------------------------

// One open file. A read in progress holds the slot (Readers) so that a close
// from another thread cannot hand its descriptor number to a new open while
// the read still uses it; the last reader closes it.
struct FileSlot {
    int Fd;               // the descriptor, -1 when free
    uint16_t Generation;  // bumped at every open of the slot
    uint8_t Closing;      // closed by the caller, descriptor kept for a reader
    uint32_t Readers;     // reads in progress
};

// Guarded by FileTableLock.
static pthread_mutex_t FileTableLock = PTHREAD_MUTEX_INITIALIZER;
static FileSlot FileTable[FileSlotCount];
static bool FileTableReady;

static void FileTablePrepare(void)
{
    if (FileTableReady)
        return;
    for (FileSlot &slot : FileTable)
        slot = FileSlot{-1, 0, 0, 0};
    FileTableReady = true;
}

// The slot of a live handle, or null. Caller holds FileTableLock.
static FileSlot *FileSlotOf(uint32_t file)
{
    uint32_t index = file & ((1u << FileSlotBits) - 1);
    uint32_t generation = file >> FileSlotBits;
    if (file == 0 || index >= FileSlotCount || generation == 0 || generation >= FileGenerationLimit)
        return nullptr;
    FileSlot *slot = &FileTable[index];
    if (slot->Fd < 0 || slot->Closing || slot->Generation != generation)
        return nullptr;
    return slot;
}

HOST_API uint32_t FileOpen(const char *dosPath, uint32_t *file, uint32_t *action, uint32_t sizeBytes,
                           uint32_t attribute, uint32_t openFlag, uint32_t openMode, void *extendedAttributes)
{
    (void)sizeBytes;
    (void)attribute;
    (void)extendedAttributes;
    if (file == nullptr)
        return HostErrorInvalidParameter;
    *file = 0;
    // Existing files only, read access only: this host never creates or
    // writes through these handles. Share and inherit bits need no work
    // (Linux does not lock on open; O_CLOEXEC is always set).
    if (openFlag != FileOpenIfExists)
        return HostErrorInvalidParameter;
    if ((openMode & 0x7) != FileAccessReadOnly)
        return HostErrorAccessDenied;

    char path[FilePathBytes];
    uint32_t rc = PathMap(dosPath, path, sizeof path);
    if (rc != HostOk)
        return rc;
    int fd;
    struct stat info;
    rc = OpenRegularFile(path, &fd, &info);
    if (rc != HostOk)
        return rc;

    pthread_mutex_lock(&FileTableLock);
    FileTablePrepare();
    uint32_t index = 0;
    while (index < FileSlotCount && FileTable[index].Fd >= 0)
        index++;
    if (index == FileSlotCount) {
        pthread_mutex_unlock(&FileTableLock);
        close(fd);
        return HostErrorTooManyOpenFiles;
    }
    FileSlot *slot = &FileTable[index];
    slot->Generation = uint16_t(uint32_t(slot->Generation) + 1 >= FileGenerationLimit ? 1 : slot->Generation + 1);
    slot->Fd = fd;
    slot->Closing = 0;
    slot->Readers = 0;
    *file = (uint32_t(slot->Generation) << FileSlotBits) | index;
    pthread_mutex_unlock(&FileTableLock);
    if (action != nullptr)
        *action = 1;
    return HostOk;
}

// Closes the descriptor of a slot nobody reads any more. Caller holds the lock.
static void FileSlotRelease(FileSlot *slot)
{
    close(slot->Fd);
    slot->Fd = -1;
    slot->Closing = 0;
}

// Reads until `sizeBytes` or the end of the file; a short count means the
// end. A failing read returns HostErrorIo with the bytes read before it.
HOST_API uint32_t FileRead(uint32_t file, void *buffer, uint32_t sizeBytes, uint32_t *bytesRead)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    if (buffer == nullptr && sizeBytes > 0)
        return HostErrorInvalidParameter;
    pthread_mutex_lock(&FileTableLock);
    FileTablePrepare();
    FileSlot *slot = FileSlotOf(file);
    if (slot == nullptr) {
        pthread_mutex_unlock(&FileTableLock);
        return HostErrorInvalidHandle;
    }
    slot->Readers++;
    int fd = slot->Fd;
    pthread_mutex_unlock(&FileTableLock);

    uint32_t total = 0, rc = HostOk;
    while (total < sizeBytes) {
        ssize_t n = SeamRead(fd, static_cast<char *>(buffer) + total, sizeBytes - total);
        if (n < 0) {
            rc = HostErrorIo;
            break;
        }
        if (n == 0)
            break;
        total += uint32_t(n);
    }

    pthread_mutex_lock(&FileTableLock);
    slot->Readers--;
    if (slot->Closing && slot->Readers == 0)
        FileSlotRelease(slot);
    pthread_mutex_unlock(&FileTableLock);
    if (bytesRead != nullptr)
        *bytesRead = total;
    return rc;
}

HOST_API uint32_t FileClose(uint32_t file)
{
    pthread_mutex_lock(&FileTableLock);
    FileTablePrepare();
    FileSlot *slot = FileSlotOf(file);
    if (slot == nullptr) {
        pthread_mutex_unlock(&FileTableLock);
        return HostErrorInvalidHandle;
    }
    if (slot->Readers > 0)
        slot->Closing = 1;
    else
        FileSlotRelease(slot);
    pthread_mutex_unlock(&FileTableLock);
    return HostOk;
}

// ---- Capped text streams -------------------------------------------------------------

struct CappedStream {
    int Fd;
    uint64_t RemainingBytes;
};

// Reads on until the cap. At the cap, one byte more tells a file that ends
// there (clean end of file) from a longer one, which is a read error (EFBIG),
// so the reader can tell a complete file from a cut one.
static ssize_t CappedStreamRead(void *cookie, char *buffer, size_t size)
{
    CappedStream *stream = static_cast<CappedStream *>(cookie);
    if (size == 0)
        return 0;
    if (stream->RemainingBytes == 0) {
        char probe;
        ssize_t n = SeamRead(stream->Fd, &probe, 1);
        if (n < 0)
            return -1;
        if (n > 0) {
            errno = EFBIG;
            return -1;
        }
        return 0;
    }
    if (size > stream->RemainingBytes)
        size = size_t(stream->RemainingBytes);
    ssize_t n = SeamRead(stream->Fd, buffer, size);
    if (n > 0)
        stream->RemainingBytes -= uint64_t(n);
    return n;
}

static int CappedStreamClose(void *cookie)
{
    CappedStream *stream = static_cast<CappedStream *>(cookie);
    int rc = close(stream->Fd);
    free(stream);
    return rc;
}

HOST_API FILE *FileOpenTextStream(const char *dosPath, uint32_t capBytes)
{
    char path[FilePathBytes];
    if (PathMap(dosPath, path, sizeof path) != HostOk)
        return nullptr;
    int fd;
    struct stat info;
    if (OpenRegularFile(path, &fd, &info) != HostOk)
        return nullptr;
    CappedStream *stream = static_cast<CappedStream *>(malloc(sizeof(CappedStream)));
    if (stream == nullptr)
        goto close_file;
    stream->Fd = fd;
    stream->RemainingBytes = capBytes;
    {
        cookie_io_functions_t functions = {CappedStreamRead, nullptr, nullptr, CappedStreamClose};
        FILE *result = fopencookie(stream, "r", functions);
        if (result != nullptr)
            return result;
    }
    free(stream);
close_file:
    close(fd);
    return nullptr;
}
