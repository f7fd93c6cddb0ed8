// SPDX-License-Identifier: MIT
// Files and paths. Every name that comes from a profile or a user passes
// through PathMap, the one place where DOS-style names become Linux paths.
// Outside files are read as regular files only, with a cap on their size.
#pragma once
#include "platform/kernel/fault.h"
#include "platform/kernel/host.h"
#include <cstdio>

// ---- Path mapping ----------------------------------------------------------------
// `\` and `/` separate; repeated separators collapse; `X:` maps through
// $TOLV_DRIVE_X, `C:` defaults to <prefix>/drive_c, other drives are unmapped;
// a name starting with a separator is absolute, others relative. A component
// that does not exist as written is replaced by the one directory entry that
// matches it ignoring case.

// Pure part: rewrites `dosPath` with the drive's root `driveRoot` (null when
// the path names no drive). Returns HostOk, HostErrorPathNotFound (drive named
// but `driveRoot` null), HostErrorBufferOverflow.
HOST_API uint32_t PathRewrite(const char *dosPath, const char *driveRoot, char *out, uint32_t outSizeBytes) HOST_SYMBOL(PathRewrite);
// The drive letter of `dosPath` ('C'), or 0 when it names none.
HOST_API char PathDriveLetter(const char *dosPath) HOST_SYMBOL(PathDriveLetter);
// Full mapping, with drive lookup and the case-insensitive fallback.
HOST_API uint32_t PathMap(const char *dosPath, char *out, uint32_t outSizeBytes) HOST_SYMBOL(PathMap);

// ---- Path information ----------------------------------------------------------------

// Standard file information (level 1): 24 bytes, layout fixed.
struct FileStatus {
    uint16_t CreationDate, CreationTime, AccessDate, AccessTime, WriteDate, WriteTime;
    uint32_t FileSizeBytes;       // offset 12
    uint32_t AllocatedSizeBytes;  // offset 16
    uint32_t Attributes;          // offset 20
};
static_assert(sizeof(FileStatus) == 24, "FileStatus is 24 bytes");

enum : uint32_t { FileInfoStandard = 1 };

// Fills `buffer` (at least 24 bytes) for `dosPath`: HostOk,
// HostErrorFileNotFound, HostErrorPathNotFound, HostErrorBufferOverflow,
// HostErrorInvalidParameter (unknown level).
HOST_API uint32_t PathQueryInfo(const char *dosPath, uint32_t level, void *buffer, uint32_t sizeBytes) HOST_SYMBOL(PathQueryInfo);

// ---- File handles --------------------------------------------------------------------

enum : uint32_t {
    FileOpenIfExists = 0x01,            // open flag: fail when missing
    FileAccessReadOnly = 0x0000,        // open mode bits
    FileShareDenyNone = 0x0040,
    FileNoInherit = 0x0080,
};

// Opens an existing regular file read-only (never a FIFO or device), not
// inherited by children. `*action` (may be null) receives 1 (existed).
HOST_API uint32_t FileOpen(const char *dosPath, uint32_t *file, uint32_t *action, uint32_t sizeBytes,
                           uint32_t attribute, uint32_t openFlag, uint32_t openMode, void *extendedAttributes) HOST_SYMBOL(FileOpen);
// Reads up to `sizeBytes`; `*bytesRead` receives the count (0 at the end).
HOST_API uint32_t FileRead(uint32_t file, void *buffer, uint32_t sizeBytes, uint32_t *bytesRead) HOST_SYMBOL(FileRead);
HOST_API uint32_t FileClose(uint32_t file) HOST_SYMBOL(FileClose);

// Opens an outside text file (tune files) as a stream: mapped, regular files
// only, opened without blocking, and reading ends after `capBytes`. Null on
// failure. Close with fclose.
HOST_API FILE *FileOpenTextStream(const char *dosPath, uint32_t capBytes) HOST_SYMBOL(FileOpenTextStream);

// ---- Files the host writes -----------------------------------------------------------
// No write follows a link that someone else controls. A final component that
// is a symbolic link is followed only when the link and the directory that
// holds it both belong to this user or to root (a link the user made to keep
// a file elsewhere keeps working); any other link is refused, whatever the
// kernel's own link protection says. A file is private (profiles, tunes,
// locks) when its directory must be writable by this user (or root) alone:
// owned by one of them, not writable by others, and writable by its group
// only when that group is the user's own. A shared file (the log: and wav:
// outputs) may live in a shared directory such as /tmp, but there an
// existing file must belong to this user (or root) and have one name only.

enum : uint32_t { FileWriteShared = 0, FileWritePrivate = 1 };

// The path a write of `linuxPath` goes to, links followed as above, into
// `target` (`targetSizeBytes`). HostOk; HostErrorUnsafeLink with `target`
// naming the link or file refused; HostErrorUnsafeDirectory (private files
// only) with `target` naming the directory; HostErrorPathNotFound when the
// directory is missing or links go round; HostErrorBufferOverflow.
HOST_API uint32_t FileWriteTarget(const char *linuxPath, uint32_t privacy, char *target, uint32_t targetSizeBytes) HOST_SYMBOL(FileWriteTarget);

// Opens the file a write of `linuxPath` goes to (FileWriteTarget) with the
// open(2) `flags` (O_CLOEXEC and O_NOFOLLOW are added, so a link put in its
// place after the check is refused too) and `mode` for a new file, and checks
// the open file again. HostOk with `*fd`; the results of FileWriteTarget (a
// refused name in `refused` when it is not null, `refusedSizeBytes`); or the
// open's error as a host result (HostErrorDiskFull for no space).
HOST_API uint32_t FileOpenForWrite(const char *linuxPath, uint32_t privacy, int32_t flags, uint32_t mode, int32_t *fd,
                                   char *refused, uint32_t refusedSizeBytes) HOST_SYMBOL(FileOpenForWrite);

// The process that holds a lock (flock or a record lock) on the open file
// `fd`, as the kernel's lock list shows it, or 0 when none is shown.
HOST_API uint32_t FileLockHolder(int32_t fd) HOST_SYMBOL(FileLockHolder);

// The fault seam behind these files and locks: platform/kernel/fault.h.
