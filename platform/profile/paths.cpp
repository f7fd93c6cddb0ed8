// SPDX-License-Identifier: MIT
// Path mapping: the one place where DOS-style names from profiles and users
// become Linux paths. PathRewrite and PathDriveLetter are pure text work;
// PathMap adds the drive lookup and the case-insensitive fallback, which look
// at the file system. Opening files belongs in files_linux.cpp.
//
// Rules beyond the header's:
// - `.` components are dropped. Under a drive, `..` removes the component
//   before it and is dropped at the drive root, so no name climbs above the
//   directory a drive maps to. Without a drive the path is a native one and
//   `..` stays for the kernel to resolve, as it would in a shell.
// - `C:NAME` (drive without separator) is taken from the drive's root: there
//   is no current directory per drive.
// - An empty name, and a drive named with no root, are missing paths.
// - A component longer than 255 bytes (the Linux name limit) or a result that
//   does not fit `out` is HostErrorBufferOverflow, with `out` left empty.
// - Case fallback: a component that exists as written is used as written,
//   even when other spellings exist. When it does not exist, the one entry of
//   its directory that matches ignoring case (a-z only) is used; when several
//   match, the name is ambiguous and is refused as missing
//   (HostErrorFileNotFound for the last component, HostErrorPathNotFound for
//   a directory) rather than guessing, so a writer never picks a third
//   spelling. Drive roots from TOLV_DRIVE_X are Linux paths and never folded.
#include "platform/profile/files.h"
#include "platform/kernel/seam.h"
#include "platform/kernel/session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint32_t { PathComponentMaxBytes = 255, PathScratchBytes = 4096 };

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

static char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

HOST_API char PathDriveLetter(const char *dosPath)
{
    if (dosPath == nullptr)
        return 0;
    char c = dosPath[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && dosPath[1] == ':')
        return char(c & ~0x20);
    return 0;
}

// Length of `driveRoot` without its trailing slashes ("/" gives 0, so that
// components joined as "/NAME" start from the Linux root).
static size_t StrippedRootLength(const char *driveRoot)
{
    size_t n = strlen(driveRoot);
    while (n > 0 && driveRoot[n - 1] == '/')
        n--;
    return n;
}

HOST_API uint32_t PathRewrite(const char *dosPath, const char *driveRoot, char *out, uint32_t outSizeBytes)
{
    if (out == nullptr || outSizeBytes == 0)
        return HostErrorBufferOverflow;
    out[0] = 0;
    if (dosPath == nullptr || dosPath[0] == 0)
        return HostErrorPathNotFound;

    const char *p = dosPath;
    size_t n = 0;          // bytes of `out` in use
    size_t floor = 0;      // `..` never removes text before this
    bool underDrive = false;
    bool absolute = false;
    if (PathDriveLetter(p) != 0) {
        if (driveRoot == nullptr || driveRoot[0] == 0)
            return HostErrorPathNotFound;
        n = StrippedRootLength(driveRoot);
        if (n + 1 > outSizeBytes)
            return HostErrorBufferOverflow;
        memcpy(out, driveRoot, n);
        floor = n;
        underDrive = true;
        absolute = driveRoot[0] == '/';
        p += 2;
    } else if (IsSeparator(p[0])) {
        absolute = true;
    }

    while (*p != 0) {
        while (IsSeparator(*p))
            p++;
        if (*p == 0)
            break;
        const char *start = p;
        while (*p != 0 && !IsSeparator(*p))
            p++;
        size_t length = size_t(p - start);
        if (length > PathComponentMaxBytes) {
            out[0] = 0;
            return HostErrorBufferOverflow;
        }
        if (length == 1 && start[0] == '.')
            continue;
        if (underDrive && length == 2 && start[0] == '.' && start[1] == '.') {
            while (n > floor && out[n - 1] != '/')
                n--;
            if (n > floor)
                n--;   // the separator before the removed component
            continue;
        }
        // Every component after a root goes in as "/NAME"; the first one of a
        // relative path goes in bare.
        bool slash = n > 0 || absolute || underDrive;
        if (n + (slash ? 1 : 0) + length + 1 > outSizeBytes) {
            out[0] = 0;
            return HostErrorBufferOverflow;
        }
        if (slash)
            out[n++] = '/';
        memcpy(out + n, start, length);
        n += length;
    }
    if (n == 0) {
        // The bare root of a drive or of the file system, or "." for a
        // relative name made only of "." components.
        const char *whole = underDrive ? (driveRoot[0] == '/' ? "/" : ".") : (absolute ? "/" : ".");
        if (strlen(whole) + 1 > outSizeBytes)
            return HostErrorBufferOverflow;
        strcpy(out, whole);
        return HostOk;
    }
    out[n] = 0;
    return HostOk;
}

// Counts the entries of directory `dir` that equal `name` (`length` bytes)
// ignoring case; the first match is copied over `name`. Returns the count, or
// -1 when the directory cannot be read.
static int FindFoldedEntry(const char *dir, char *name, size_t length)
{
    int fd = SeamOpen(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return -1;
    }
    char first[PathComponentMaxBytes + 1];
    int matches = 0;
    struct dirent *entry;
    while ((entry = readdir(stream)) != nullptr) {
        if (strlen(entry->d_name) != length)
            continue;
        size_t i = 0;
        while (i < length && FoldCase(entry->d_name[i]) == FoldCase(name[i]))
            i++;
        if (i != length)
            continue;
        if (matches == 0)
            memcpy(first, entry->d_name, length);
        matches++;
    }
    closedir(stream);
    if (matches == 1)
        memcpy(name, first, length);
    return matches;
}

// Walks the components of `path` from byte `start` on and replaces each
// missing one by its unique case-folded match. Stops at the first component
// with no match (the rest stays as written; the open will find it missing).
static uint32_t ApplyCaseFallback(char *path, size_t start)
{
    struct stat info;
    if (fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return HostOk;
    size_t total = strlen(path);
    size_t pos = start;
    char dir[PathScratchBytes];
    while (pos < total) {
        while (pos < total && path[pos] == '/')
            pos++;
        if (pos >= total)
            break;
        size_t componentStart = pos;
        while (pos < total && path[pos] != '/')
            pos++;
        char saved = path[pos];
        path[pos] = 0;
        int exists = fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
        int missing = !exists && errno == ENOENT;
        path[pos] = saved;
        if (exists)
            continue;
        if (!missing)
            return HostOk;   // not ours to judge (permissions, loops): the open will say

        size_t dirLength = componentStart > 0 ? componentStart - 1 : 0;
        if (dirLength >= sizeof dir)
            return HostOk;
        if (dirLength == 0) {
            strcpy(dir, componentStart > 0 ? "/" : ".");
        } else {
            memcpy(dir, path, dirLength);
            dir[dirLength] = 0;
        }
        int matches = FindFoldedEntry(dir, path + componentStart, pos - componentStart);
        if (matches == 1)
            continue;
        if (matches > 1)
            return pos >= total ? HostErrorFileNotFound : HostErrorPathNotFound;
        return HostOk;
    }
    return HostOk;
}

HOST_API uint32_t PathMap(const char *dosPath, char *out, uint32_t outSizeBytes)
{
    if (out == nullptr || outSizeBytes == 0)
        return HostErrorBufferOverflow;
    out[0] = 0;
    char letter = PathDriveLetter(dosPath);
    const char *root = nullptr;
    char prefixRoot[PathScratchBytes];
    if (letter != 0) {
        char name[] = "TOLV_DRIVE_X";
        name[sizeof name - 2] = letter;
        const char *value = getenv(name);
        if (value != nullptr && value[0] != 0) {
            root = value;
        } else if (letter == 'C') {
            static const char driveC[] = "/drive_c";
            if (SessionPrefixDir(prefixRoot, sizeof prefixRoot - (sizeof driveC - 1)) != HostOk)
                return HostErrorPathNotFound;
            strcat(prefixRoot, driveC);
            root = prefixRoot;
        }
    }
    uint32_t rc = PathRewrite(dosPath, root, out, outSizeBytes);
    if (rc != HostOk)
        return rc;
    rc = ApplyCaseFallback(out, root != nullptr ? StrippedRootLength(root) : 0);
    if (rc != HostOk)
        out[0] = 0;
    return rc;
}
