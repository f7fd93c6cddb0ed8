// SPDX-License-Identifier: MIT
// The profile store: text files of [Application] lines and key=value lines,
// read afresh so that edits by other processes are seen, and replaced
// atomically under a lock file so that no writer loses another's keys.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t { ProfileFailureHandle = 0xFFFFFFFFu };

// Opens the profile at `dosPath` (mapped): a handle, or 0. A missing file
// whose directory exists opens as an empty profile, created at the first write.
HOST_API uint32_t ProfileOpen(uint32_t anchor, const char *dosPath) HOST_SYMBOL(ProfileOpen);
HOST_API uint32_t ProfileClose(uint32_t profile) HOST_SYMBOL(ProfileClose);   // truth value
// Copies the value (or `defaultValue` when the key is absent or the handle is
// 0, -1 or unknown) into `buffer`, cut to `sizeBytes` - 1 and always
// zero-terminated. Returns the length copied, 0 on failure or when the text
// copied is empty. With `key` null the buffer receives the application's keys,
// each zero-terminated, and with `application` null too the applications.
HOST_API uint32_t ProfileReadString(uint32_t profile, const char *application, const char *key,
                                    const char *defaultValue, char *buffer, uint32_t sizeBytes) HOST_SYMBOL(ProfileReadString);
// Creates or replaces the key; `value` null deletes it (and `key` null the
// whole application). Waits a few seconds at most for another writer's lock
// (the editors' write). Truth value; ProfileLastWrite tells why it failed.
// A write never follows a link that someone else controls and never goes
// into a directory that others may write (see FileWriteTarget).
HOST_API uint32_t ProfileWriteString(uint32_t profile, const char *application, const char *key, const char *value) HOST_SYMBOL(ProfileWriteString);
// The same write for a thread that must not wait for another process: it
// waits at most `timeoutMs` for the profile's lock. HostOk (written, or
// nothing to change), HostErrorTimeout when another process held the lock
// all that time (the profile is unchanged), or another result when it could
// not be written. An edit that the current text shows to change nothing (a
// key deleted that is not there) takes no lock.
HOST_API uint32_t ProfileWriteStringWithin(uint32_t profile, const char *application, const char *key,
                                           const char *value, int32_t timeoutMs) HOST_SYMBOL(ProfileWriteStringWithin);

// The result of this thread's last write: HostOk, HostErrorTimeout (the lock
// was held: `*lockHolder` the holder's process id when the kernel shows it,
// else 0; ProfileWriteString only), HostErrorProfileCap, HostErrorUnsafeLink or
// HostErrorUnsafeDirectory (`refusedName` the link, file or directory
// refused), HostErrorDiskFull, HostErrorInvalidParameter (cannot be stored
// as lines), HostErrorIo. Either out may be null.
HOST_API uint32_t ProfileLastWrite(uint32_t *lockHolder, char *refusedName, uint32_t refusedNameSizeBytes) HOST_SYMBOL(ProfileLastWrite);

// Snapshots: after ProfileSnapshotHold(profile), the calling thread's reads of
// that handle are served from one state of the file, read at the first of
// them (one stat), until ProfileSnapshotDrop; the thread's own writes update
// it. Holding one for another handle drops the previous one.
HOST_API void ProfileSnapshotHold(uint32_t profile) HOST_SYMBOL(ProfileSnapshotHold);
HOST_API void ProfileSnapshotDrop(void) HOST_SYMBOL(ProfileSnapshotDrop);

// ---- Pure parsing, no files (for tests and fuzzing) ---------------------------------------

// Finds application/key in profile `text` of `lengthBytes` bytes. On success
// returns 1 with `*valueOffset` and `*valueLengthBytes` locating the value
// (first occurrence wins); 0 when absent.
HOST_API uint32_t ProfileTextFind(const char *text, uint32_t lengthBytes, const char *application, const char *key,
                                  uint32_t *valueOffset, uint32_t *valueLengthBytes) HOST_SYMBOL(ProfileTextFind);
// Writes into `out` the text with application/key set to `value` (null deletes
// the key; key null deletes the application). Returns the new length, or
// 0xFFFFFFFF when `out` is too small, or ProfileTextInvalid when the names or
// the value cannot be stored as lines (no application, a CR or LF anywhere,
// a key with '=' or starting with '[').
enum : uint32_t { ProfileTextTooSmall = 0xFFFFFFFFu, ProfileTextInvalid = 0xFFFFFFFEu };
HOST_API uint32_t ProfileTextEdit(const char *text, uint32_t lengthBytes, const char *application, const char *key,
                                  const char *value, char *out, uint32_t outSizeBytes) HOST_SYMBOL(ProfileTextEdit);
// Lists into `out` the keys of `application` (or, when it is null, the
// applications), each once, zero-terminated, in the order of the text, with
// one more zero at the end; a name that does not fit is left out whole and
// the ones after it that fit are still listed.
// Returns the bytes before that last zero (0 when none fit or `outSizeBytes`
// is 0).
HOST_API uint32_t ProfileTextList(const char *text, uint32_t lengthBytes, const char *application, char *out,
                                  uint32_t outSizeBytes) HOST_SYMBOL(ProfileTextList);
