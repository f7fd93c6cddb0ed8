// SPDX-License-Identifier: MIT
// The prefix: the directory that holds a user's TOLV files (the C: drive,
// the system values). Only the lookup lives here; nothing creates it.
#include "platform/kernel/session.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

// Copies `a` then `b` into `out`. HostOk or HostErrorBufferOverflow (then
// `out` is left empty).
static uint32_t JoinInto(char *out, uint32_t outSizeBytes, const char *a, const char *b)
{
    size_t lengthA = strlen(a), lengthB = strlen(b);
    if (lengthA + lengthB + 1 > outSizeBytes) {
        out[0] = 0;
        return HostErrorBufferOverflow;
    }
    memcpy(out, a, lengthA);
    memcpy(out + lengthA, b, lengthB + 1);
    return HostOk;
}

// $TOLV_PREFIX, else $XDG_DATA_HOME/tolv, else $HOME/.local/share/tolv (the
// home directory from the user database when HOME is unset). XDG_DATA_HOME
// counts only when it is absolute, as the base-directory rules say; an empty
// variable counts as unset. HostOk, HostErrorBufferOverflow,
// HostErrorInvalidParameter for a relative TOLV_PREFIX, or
// HostErrorPathNotFound when no home directory can be found.
HOST_API uint32_t SessionPrefixDir(char *out, uint32_t outSizeBytes)
{
    if (out == nullptr || outSizeBytes == 0)
        return HostErrorBufferOverflow;
    out[0] = 0;
    const char *prefix = getenv("TOLV_PREFIX");
    // A relative prefix would name another directory in every process that
    // runs elsewhere: refused rather than resolved.
    if (prefix != nullptr && prefix[0] != 0 && prefix[0] != '/')
        return HostErrorInvalidParameter;
    if (prefix != nullptr && prefix[0] != 0)
        return JoinInto(out, outSizeBytes, prefix, "");
    const char *dataHome = getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        return JoinInto(out, outSizeBytes, dataHome, "/tolv");
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != 0)
        return JoinInto(out, outSizeBytes, home, "/.local/share/tolv");

    char record[4096];
    struct passwd entry, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, record, sizeof record, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == 0)
        return HostErrorPathNotFound;
    return JoinInto(out, outSizeBytes, found->pw_dir, "/.local/share/tolv");
}
