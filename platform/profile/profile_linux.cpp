// SPDX-License-Identifier: MIT
// The profile store on Linux: handles that name profile files, reads that
// re-read the file, and writes that replace it atomically under a lock file.
// The text format and its edits are in profile_text.cpp.
//
// Decisions:
// - Each handle keeps the text it last read, used again only while stat(2)
//   shows the same file: device, inode, size, and modification and change
//   times to the nanosecond. Our own writes replace the inode, so they are
//   always seen. A text is kept only when the file had been left alone for
//   ProfileSettledMs before it was read: a file system stamps times at a
//   coarse tick, and an in-place edit within the tick of the read could
//   otherwise carry the same times. So any edit by another process or an
//   editor is seen at the next read, and an unchanged profile costs one stat.
// - A profile is read only up to ProfileMaxBytes (4 MiB); a bigger file reads
//   as unreadable and is never rewritten, so nothing of it is lost.
// - ProfileOpen maps the name once and keeps the absolute Linux path. It
//   fails (0) for a directory, a device, a FIFO, an unreadable file, or a
//   missing file whose directory is missing; a missing file in an existing
//   directory opens as an empty profile and is created at its first write.
// - A read that cannot use the file (bad handle, unreadable, too big,
//   missing) hands back the default, as an absent key does; the result is
//   always the number of bytes placed before the final zero.
// - A thread may hold a snapshot of a handle (ProfileSnapshotHold): its first
//   read then stats and reads the file as any read does, and every later
//   read of that handle on that thread, until ProfileSnapshotDrop, is served
//   from the same text with no system call. The service holds one per
//   request, so a request sees one state of the profile and every edit is
//   seen at the next request. The thread's own writes update it.
// - A write takes an exclusive flock on "<profile>.lock" (created beside the
//   profile and kept, since removing lock files races), re-reads the file
//   under it, edits, writes "<profile>.tmp" (a stale one from a killed
//   writer is removed first), fsyncs it, renames it over the profile and
//   fsyncs the directory. A write that changes nothing writes nothing, and
//   when the current text already shows that (a key deleted that is not
//   there, a value set that is already there) it takes no lock at all.
//   ProfileWriteStringWithin waits a bounded time for the lock and leaves
//   the profile unchanged when it cannot have it; ProfileWriteString waits
//   ProfileEditLockWaitMs and then names the holder (ProfileLastWrite). A
//   symlinked profile is written through to its target only when the user
//   (or root) controls the link (FileWriteTarget); a directory others may
//   write is refused. The new file keeps the old file's mode less any write
//   by others, or gets 0600 (less the umask) when it is new. When
//   only the directory fsync fails, the new profile is in place but the
//   write reports failure, since it is not known to be durable.
#include "platform/profile/profile.h"
#include "platform/kernel/seam.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/profile/files.h"

// From files_linux.cpp.
uint32_t OpenRegularFile(const char *linuxPath, int *fd, struct stat *info);
uint32_t HostResultFromErrno(int errnoValue);

enum : uint32_t {
    ProfilePathBytes = 4096,
    ProfileSlotCount = 32,
    ProfileSlotBits = 5,
    ProfileGenerationLimit = 1u << 20,
    ProfileMaxBytes = 4u << 20,
    ProfileSuffixBytes = 8,   // room for ".lock" / ".tmp"
    ProfileSettledMs = 2000,  // a file untouched this long has times that tell edits apart
};
// An editor waits this long for another writer's lock, then says who holds it.
enum : int32_t { ProfileEditLockWaitMs = 3000 };

// The outcome of this thread's last write, for the tools' messages.
static thread_local uint32_t LastWriteResult;
static thread_local uint32_t LastLockHolder;
static thread_local char LastRefusedName[ProfilePathBytes];

// One open profile: its absolute Linux path.
struct ProfileSlot {
    uint32_t InUse;
    uint32_t Generation;   // bumped at every open of the slot
    char Path[ProfilePathBytes];
};

// Guarded by ProfileTableLock.
static pthread_mutex_t ProfileTableLock = PTHREAD_MUTEX_INITIALIZER;
static ProfileSlot ProfileTable[ProfileSlotCount];

// A profile's text as read, shared by the cache and snapshots and freed by
// the last of them to let go. Users is changed under ProfileCacheLock.
struct ProfileText {
    uint32_t Users;
    uint32_t LengthBytes;
    char *Bytes;       // null for an empty or missing file
};

static ProfileText *TextWrap(char *bytes, uint32_t lengthBytes)
{
    ProfileText *text = static_cast<ProfileText *>(malloc(sizeof(ProfileText)));
    if (text == nullptr) {
        free(bytes);
        return nullptr;
    }
    *text = ProfileText{1, lengthBytes, bytes};
    return text;
}

static void TextLetGo(ProfileText *text)
{
    if (text != nullptr && --text->Users == 0) {
        free(text->Bytes);
        free(text);
    }
}

// The text a handle last read, with the identity and times of the file it
// came from. Guarded by ProfileCacheLock.
struct ProfileCache {
    uint32_t Handle;   // 0 = nothing kept
    ProfileText *Text;
    dev_t Device;
    ino_t Inode;
    off_t SizeBytes;
    struct timespec Modified, Changed;
};
static pthread_mutex_t ProfileCacheLock = PTHREAD_MUTEX_INITIALIZER;
static ProfileCache ProfileCaches[ProfileSlotCount];

// This thread's snapshot: the handle it is held for (0 = none) and, once the
// first read took it, the text (one user of it). Text is let go under
// ProfileCacheLock.
struct ProfileSnapshot {
    uint32_t Handle;
    uint32_t Taken;
    ProfileText *Text;
};
static thread_local ProfileSnapshot Snapshot;

static int SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static int CacheMatches(const ProfileCache *cache, uint32_t profile, const struct stat &info)
{
    return cache->Handle == profile && cache->Device == info.st_dev && cache->Inode == info.st_ino &&
           cache->SizeBytes == info.st_size && SameTime(cache->Modified, info.st_mtim) &&
           SameTime(cache->Changed, info.st_ctim);
}

// Truth value: the file's last change lies ProfileSettledMs or more in the past.
static int FileSettled(const struct stat &info)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec &latest =
        (info.st_ctim.tv_sec > info.st_mtim.tv_sec ||
         (info.st_ctim.tv_sec == info.st_mtim.tv_sec && info.st_ctim.tv_nsec > info.st_mtim.tv_nsec))
            ? info.st_ctim
            : info.st_mtim;
    int64_t ageMs = (int64_t(now.tv_sec) - latest.tv_sec) * 1000 + (now.tv_nsec - latest.tv_nsec) / 1000000;
    return ageMs >= ProfileSettledMs;
}

static void CacheDrop(ProfileCache *cache)
{
    TextLetGo(cache->Text);
    *cache = ProfileCache{};
}

// Copies the path of a live handle into `path` (when `path` is not null);
// 1, or 0 for 0, -1 and unknown or closed handles.
static int ProfilePathOf(uint32_t profile, char *path)
{
    uint32_t index = profile & ((1u << ProfileSlotBits) - 1);
    uint32_t generation = profile >> ProfileSlotBits;
    if (profile == 0 || profile == ProfileFailureHandle || generation == 0 || generation >= ProfileGenerationLimit)
        return 0;
    pthread_mutex_lock(&ProfileTableLock);
    ProfileSlot *slot = &ProfileTable[index];
    int live = slot->InUse && slot->Generation == generation;
    if (live && path)
        memcpy(path, slot->Path, strlen(slot->Path) + 1);
    pthread_mutex_unlock(&ProfileTableLock);
    return live;
}

// Reads the whole profile at `path` into a new buffer (`*text`, free it; null
// when empty). A missing file reads as empty with `*exists` 0. HostOk, or a
// host result when the file is not a readable regular file of at most
// ProfileMaxBytes.
static uint32_t ProfileLoad(const char *path, char **text, uint32_t *lengthBytes, struct stat *info, int *exists)
{
    *text = nullptr;
    *lengthBytes = 0;
    *exists = 0;
    int fd;
    uint32_t rc = OpenRegularFile(path, &fd, info);
    if (rc == HostErrorFileNotFound)
        return HostOk;
    if (rc != HostOk)
        return rc;
    *exists = 1;
    if (uint64_t(info->st_size) > ProfileMaxBytes) {
        close(fd);
        return HostErrorNotEnoughMemory;
    }
    // The file may grow between fstat and read: read on to the end, growing
    // the buffer up to the cap, and one byte past it to see a cap exceeded.
    size_t capacity = size_t(info->st_size) + 1024;
    size_t used = 0;
    char *buffer = static_cast<char *>(malloc(capacity));
    if (buffer == nullptr) {
        close(fd);
        return HostErrorNotEnoughMemory;
    }
    for (;;) {
        if (used == capacity) {
            if (capacity > ProfileMaxBytes) {
                rc = HostErrorNotEnoughMemory;
                break;
            }
            size_t larger = capacity * 2 > size_t(ProfileMaxBytes) + 1 ? size_t(ProfileMaxBytes) + 1 : capacity * 2;
            char *grown = static_cast<char *>(realloc(buffer, larger));
            if (grown == nullptr) {
                rc = HostErrorNotEnoughMemory;
                break;
            }
            buffer = grown;
            capacity = larger;
        }
        ssize_t n = SeamRead(fd, buffer + used, capacity - used);
        if (n < 0) {
            rc = HostErrorIo;
            break;
        }
        if (n == 0)
            break;
        used += size_t(n);
    }
    close(fd);
    if (rc == HostOk && used > ProfileMaxBytes)
        rc = HostErrorNotEnoughMemory;
    if (rc != HostOk) {
        free(buffer);
        return rc;
    }
    *text = buffer;
    *lengthBytes = uint32_t(used);
    return HostOk;
}

// Copies `length` bytes of `source` into `buffer`, cut to `sizeBytes` - 1 and
// zero-terminated; returns the bytes copied.
static uint32_t CopyCut(char *buffer, uint32_t sizeBytes, const char *source, size_t length)
{
    if (length > sizeBytes - 1)
        length = sizeBytes - 1;
    memcpy(buffer, source, length);
    buffer[length] = 0;
    return uint32_t(length);
}

HOST_API uint32_t ProfileOpen(uint32_t anchor, const char *dosPath)
{
    (void)anchor;   // any anchor will do: the store has no per-anchor state
    char mapped[ProfilePathBytes];
    if (PathMap(dosPath, mapped, sizeof mapped) != HostOk)
        return 0;

    // Keep it absolute so a later change of directory does not move it.
    char path[ProfilePathBytes];
    if (mapped[0] == '/') {
        memcpy(path, mapped, sizeof path);
    } else {
        if (getcwd(path, sizeof path) == nullptr)
            return 0;
        size_t cwdLength = strlen(path);
        if (cwdLength + 1 + strlen(mapped) + 1 > sizeof path)
            return 0;
        path[cwdLength] = '/';
        strcpy(path + cwdLength + 1, mapped);
    }
    if (strlen(path) + ProfileSuffixBytes >= sizeof path)
        return 0;

    int fd;
    struct stat info;
    uint32_t rc = OpenRegularFile(path, &fd, &info);
    if (rc == HostOk)
        close(fd);
    else if (rc != HostErrorFileNotFound)
        return 0;

    pthread_mutex_lock(&ProfileTableLock);
    uint32_t index = 0;
    while (index < ProfileSlotCount && ProfileTable[index].InUse)
        index++;
    uint32_t handle = 0;
    if (index < ProfileSlotCount) {
        ProfileSlot *slot = &ProfileTable[index];
        slot->Generation = slot->Generation + 1 >= ProfileGenerationLimit ? 1 : slot->Generation + 1;
        slot->InUse = 1;
        memcpy(slot->Path, path, sizeof path);
        handle = (slot->Generation << ProfileSlotBits) | index;
    }
    pthread_mutex_unlock(&ProfileTableLock);
    return handle;
}

HOST_API uint32_t ProfileClose(uint32_t profile)
{
    uint32_t index = profile & ((1u << ProfileSlotBits) - 1);
    uint32_t generation = profile >> ProfileSlotBits;
    if (profile == 0 || profile == ProfileFailureHandle || generation == 0)
        return 0;
    pthread_mutex_lock(&ProfileTableLock);
    ProfileSlot *slot = &ProfileTable[index];
    uint32_t closed = slot->InUse && slot->Generation == generation;
    if (closed)
        slot->InUse = 0;
    pthread_mutex_unlock(&ProfileTableLock);
    if (closed) {
        pthread_mutex_lock(&ProfileCacheLock);
        CacheDrop(&ProfileCaches[index]);
        pthread_mutex_unlock(&ProfileCacheLock);
    }
    return closed;
}

// The current text of `profile` (one user of it, for TextLetGo under the
// cache lock), or null when the file cannot be used. Serves the thread's
// snapshot when one is held for the handle, else one stat decides between the
// cached text and a fresh read. Cache lock held.
static ProfileText *CurrentText(uint32_t profile)
{
    if (Snapshot.Handle == profile && Snapshot.Taken) {
        if (Snapshot.Text)
            Snapshot.Text->Users++;
        return Snapshot.Text;
    }
    char path[ProfilePathBytes];
    if (!ProfilePathOf(profile, path))
        return nullptr;
    ProfileCache *cache = &ProfileCaches[profile & ((1u << ProfileSlotBits) - 1)];
    struct stat info;
    ProfileText *text = nullptr;
    // Without a kept text there is nothing to compare: the read's own look
    // at the file is the only stat.
    if (cache->Handle == profile && stat(path, &info) == 0 && CacheMatches(cache, profile, info)) {
        text = cache->Text;
        text->Users++;
    } else {
        CacheDrop(cache);
        char *loaded;
        uint32_t length;
        int exists;
        if (ProfileLoad(path, &loaded, &length, &info, &exists) == HostOk)
            text = TextWrap(loaded, length);
        if (text && exists && FileSettled(info)) {
            *cache = ProfileCache{profile, text, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
            text->Users++;
        }
    }
    if (Snapshot.Handle == profile && text) {
        Snapshot.Taken = 1;
        Snapshot.Text = text;
        text->Users++;
    }
    return text;
}

HOST_API uint32_t ProfileReadString(uint32_t profile, const char *application, const char *key,
                                    const char *defaultValue, char *buffer, uint32_t sizeBytes)
{
    if (buffer == nullptr || sizeBytes == 0)
        return 0;
    buffer[0] = 0;
    if (defaultValue == nullptr)
        defaultValue = "";
    if (!ProfilePathOf(profile, nullptr))
        return CopyCut(buffer, sizeBytes, defaultValue, strlen(defaultValue));

    pthread_mutex_lock(&ProfileCacheLock);
    ProfileText *current = CurrentText(profile);
    uint32_t result;
    uint32_t valueOffset, valueLength;
    const char *text = current ? current->Bytes : nullptr;
    uint32_t length = current ? current->LengthBytes : 0;
    if (current == nullptr)
        result = CopyCut(buffer, sizeBytes, defaultValue, strlen(defaultValue));
    else if (key == nullptr)
        result = ProfileTextList(text, length, application, buffer, sizeBytes);
    else if (application != nullptr && ProfileTextFind(text, length, application, key, &valueOffset, &valueLength))
        result = CopyCut(buffer, sizeBytes, text + valueOffset, valueLength);
    else
        result = CopyCut(buffer, sizeBytes, defaultValue, strlen(defaultValue));
    TextLetGo(current);
    pthread_mutex_unlock(&ProfileCacheLock);
    return result;
}

HOST_API void ProfileSnapshotHold(uint32_t profile)
{
    ProfileSnapshotDrop();
    Snapshot.Handle = profile;
}

HOST_API void ProfileSnapshotDrop(void)
{
    if (Snapshot.Text) {
        pthread_mutex_lock(&ProfileCacheLock);
        TextLetGo(Snapshot.Text);
        pthread_mutex_unlock(&ProfileCacheLock);
    }
    Snapshot = ProfileSnapshot{};
}

// After this thread wrote `written` (`lengthBytes`, malloc'd; taken over) as
// the whole profile: a snapshot held for the handle shows it from now on.
static void SnapshotAfterWrite(uint32_t profile, char *written, uint32_t lengthBytes)
{
    if (Snapshot.Handle != profile) {
        free(written);
        return;
    }
    pthread_mutex_lock(&ProfileCacheLock);
    TextLetGo(Snapshot.Text);
    Snapshot.Text = TextWrap(written, lengthBytes);
    Snapshot.Taken = Snapshot.Text != nullptr;
    pthread_mutex_unlock(&ProfileCacheLock);
}

// Truth value: the current text shows that the edit would change nothing,
// so no lock is needed for it. A text that cannot be had says 0.
static int EditChangesNothing(uint32_t profile, const char *application, const char *key, const char *value)
{
    int unchanged = 0;
    pthread_mutex_lock(&ProfileCacheLock);
    ProfileText *current = CurrentText(profile);
    if (current && key) {
        uint32_t offset, length;
        int found = ProfileTextFind(current->Bytes, current->LengthBytes, application, key, &offset, &length);
        if (value == nullptr)
            unchanged = !found;
        else
            unchanged = found && length == strlen(value) && memcmp(current->Bytes + offset, value, length) == 0;
    }
    TextLetGo(current);
    pthread_mutex_unlock(&ProfileCacheLock);
    return unchanged;
}

// Writes all of `bytes` to `fd`. 0, or -1 with errno.
static int WriteAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = SeamWrite(fd, bytes, length);
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        bytes += n;
        length -= size_t(n);
    }
    return 0;
}

// fsyncs the directory that holds `path`. 0 or -1.
static int SyncParentDirectory(const char *path)
{
    char dir[ProfilePathBytes];
    size_t length = strlen(path);
    memcpy(dir, path, length + 1);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        strcpy(dir, ".");
    else if (slash == dir)
        slash[1] = 0;
    else
        slash[0] = 0;
    int fd = SeamOpen(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = SeamFsync(fd);
    close(fd);
    return rc;
}

// Takes the exclusive lock on `lockFd`: without a limit when `timeoutMs` is
// negative, else polling for up to `timeoutMs`. 0, or -1 with errno
// (EWOULDBLOCK when the time ran out).
static int LockWithin(int lockFd, int32_t timeoutMs)
{
    if (timeoutMs < 0)
        return SeamFlock(lockFd, LOCK_EX);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (SeamFlock(lockFd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t elapsedUs = (int64_t(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
        if (elapsedUs >= int64_t(timeoutMs) * 1000) {
            errno = EWOULDBLOCK;
            return -1;
        }
        struct timespec pause = {0, 250000};
        nanosleep(&pause, nullptr);
    }
}

// The write behind both entries: HostOk, HostErrorTimeout when the lock
// could not be had within `timeoutMs` (nothing changed), or another result
// when the profile could not be written.
static uint32_t WriteProfile(uint32_t profile, const char *application, const char *key, const char *value,
                             int32_t timeoutMs, int nameHolder)
{
    // Refuse what cannot be stored before touching any file.
    if (ProfileTextEdit("", 0, application, key, value, nullptr, 0) == ProfileTextInvalid)
        return HostErrorInvalidParameter;
    char path[ProfilePathBytes];
    if (!ProfilePathOf(profile, path))
        return HostErrorInvalidHandle;
    if (EditChangesNothing(profile, application, key, value))
        return HostOk;

    // Through a link the user made to its target; never through one that
    // someone else controls, nor into a directory others may write.
    char target[ProfilePathBytes];
    uint32_t rc = FileWriteTarget(path, FileWritePrivate, target, sizeof target);
    if (rc != HostOk) {
        snprintf(LastRefusedName, sizeof LastRefusedName, "%s", target);
        return rc;
    }
    if (strlen(target) + ProfileSuffixBytes >= sizeof target)
        return HostErrorBufferOverflow;
    char lockPath[ProfilePathBytes + ProfileSuffixBytes], tempPath[ProfilePathBytes + ProfileSuffixBytes];
    strcpy(lockPath, target);
    strcat(lockPath, ".lock");
    strcpy(tempPath, target);
    strcat(tempPath, ".tmp");

    uint32_t written = HostErrorIo;
    char *text = nullptr, *edited = nullptr;
    uint32_t length = 0, editedLength = 0;
    struct stat info;
    int exists = 0, tempFd = -1, lockFd = -1;
    rc = FileOpenForWrite(lockPath, FileWritePrivate, O_RDWR | O_CREAT, 0600, &lockFd, LastRefusedName,
                          sizeof LastRefusedName);
    if (rc != HostOk)
        return rc;
    {
        // A lock file left by an older writer may be readable by others, who
        // could then take the lock; no one but the user needs to open it.
        struct stat lockInfo;
        if (fstat(lockFd, &lockInfo) == 0 && lockInfo.st_uid == geteuid() && (lockInfo.st_mode & 077))
            fchmod(lockFd, lockInfo.st_mode & 0700);
    }
    if (LockWithin(lockFd, timeoutMs) != 0) {
        if (errno == EWOULDBLOCK) {
            written = HostErrorTimeout;
            // Only for an editor: reading the kernel's lock list costs more
            // than the service's few milliseconds.
            if (nameHolder)
                LastLockHolder = FileLockHolder(lockFd);
        }
        goto unlock;
    }
    if (ProfileLoad(target, &text, &length, &info, &exists) != HostOk) {
        if (exists && uint64_t(info.st_size) > ProfileMaxBytes)
            written = HostErrorProfileCap;
        goto unlock;
    }

    {
        size_t room = size_t(length) + strlen(application) + (key ? strlen(key) : 0) + (value ? strlen(value) : 0) + 16;
        if (room > size_t(ProfileMaxBytes) + 64) {
            written = HostErrorProfileCap;
            goto free_text;
        }
        edited = static_cast<char *>(malloc(room));
        if (edited == nullptr)
            goto free_text;
        editedLength = ProfileTextEdit(text, length, application, key, value, edited, uint32_t(room));
        if (editedLength == ProfileTextInvalid || editedLength == ProfileTextTooSmall)
            goto free_text;
        if (editedLength > ProfileMaxBytes) {
            written = HostErrorProfileCap;
            goto free_text;
        }
        if (editedLength == length && (length == 0 || memcmp(edited, text, length) == 0)) {
            written = HostOk;   // nothing changes: leave the file alone
            goto free_text;
        }

        unlink(tempPath);   // a killed writer's leftover
        tempFd = SeamOpen(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (tempFd < 0) {
            written = HostResultFromErrno(errno);
            goto free_text;
        }
        // The old file's mode, less any write by others.
        if (exists && fchmod(tempFd, info.st_mode & 07755) != 0)
            goto remove_temp;
        if (WriteAll(tempFd, edited, editedLength) != 0 || SeamFsync(tempFd) != 0) {
            written = errno == ENOSPC || errno == EDQUOT ? HostErrorDiskFull : HostErrorIo;
            goto remove_temp;
        }
        int closeResult = close(tempFd);
        tempFd = -1;
        if (closeResult != 0)
            goto remove_temp;
        if (SeamRename(tempPath, target) != 0)
            goto remove_temp;
        written = SyncParentDirectory(target) == 0 ? HostOk : HostErrorIo;
        // The new file is in place whether or not it is durable.
        SnapshotAfterWrite(profile, edited, editedLength);
        edited = nullptr;
        goto free_text;
    }

remove_temp:
    if (tempFd >= 0)
        close(tempFd);
    unlink(tempPath);
free_text:
    free(edited);
    free(text);
unlock:
    close(lockFd);   // drops the flock
    return written;
}

// Records the outcome of this thread's write for ProfileLastWrite.
static uint32_t NoteWrite(uint32_t result)
{
    LastWriteResult = result;
    if (result != HostErrorTimeout)
        LastLockHolder = 0;
    if (result != HostErrorUnsafeLink && result != HostErrorUnsafeDirectory)
        LastRefusedName[0] = 0;
    return result;
}

HOST_API uint32_t ProfileWriteString(uint32_t profile, const char *application, const char *key, const char *value)
{
    LastRefusedName[0] = 0;
    LastLockHolder = 0;
    return NoteWrite(WriteProfile(profile, application, key, value, ProfileEditLockWaitMs, 1)) == HostOk;
}

HOST_API uint32_t ProfileWriteStringWithin(uint32_t profile, const char *application, const char *key,
                                           const char *value, int32_t timeoutMs)
{
    LastRefusedName[0] = 0;
    LastLockHolder = 0;
    return NoteWrite(WriteProfile(profile, application, key, value, timeoutMs < 0 ? 0 : timeoutMs, 0));
}

HOST_API uint32_t ProfileLastWrite(uint32_t *lockHolder, char *refusedName, uint32_t refusedNameSizeBytes)
{
    if (lockHolder)
        *lockHolder = LastLockHolder;
    if (refusedName && refusedNameSizeBytes)
        snprintf(refusedName, refusedNameSizeBytes, "%s", LastRefusedName);
    return LastWriteResult;
}
