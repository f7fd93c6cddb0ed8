// SPDX-License-Identifier: MIT
// Inside the host only: what the kernel objects need from the session beyond
// its public header. Not exported.
#pragma once
#include <cstdint>

// Builds the runtime directory's path from the environment alone, with no
// system call and no check: the cheap test of "is this still the session I
// bound to". Returns 0 when it does not fit.
uint32_t SessionRuntimePath(char *out, uint32_t outSizeBytes);

// A number that stays the same while the variables that name the runtime
// directory keep their values, and changes (to a value never used before)
// when one of them is set, changed or removed. Costs two environment lookups
// and no system call, so a binding made for one epoch is reused without
// rebuilding the path. A new epoch may still name the same directory.
uint32_t SessionBindingEpoch(void);

// Like SegmentMap, but a fresh segment is prepared by `initialise` (on zeroed
// memory) while the mapping lock is still held, so no other process can see
// it half made. `initialise` may be null.
typedef void (*SegmentInitialiser)(void *address, uint32_t sizeBytes);
uint32_t SegmentMapWith(const char *name, uint32_t sizeBytes, const void *initialImage,
                        SegmentInitialiser initialise, void **address, uint32_t *segment, uint32_t *fresh);

// A module's term routine that runs after its process moved to another
// session still holds the handles of the session it leaves; while this
// thread runs it, no session call may reach the one now in force (a close or
// post would land on another object that happens to bear the same handle).
// Between SessionLeaveBegin and SessionLeaveEnd, the object table, the window
// segment and new segments of this thread refuse with HostErrorSession.
void SessionLeaveBegin(void);
void SessionLeaveEnd(void);
// Truth value: this thread is between the two.
uint32_t SessionIsLeaving(void);

// Truth value: `path` (a runtime directory's path as SessionRuntimePath
// builds it, confirmed in binding epoch `*epoch`) still names the session in
// force; `*epoch` is brought up to date when it does.
uint32_t SessionStillCurrent(const char *path, uint32_t *epoch);

// Records the text of a session failure for SessionLastError (printf-style).
void SessionSetError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads the first `sizeBytes` bytes of segment `name` of the runtime
// directory as its users see them, without mapping it or taking part in it.
// HostOk, or HostErrorFileNotFound / HostErrorIo / HostErrorSession.
uint32_t SegmentReadHead(const char *name, void *out, uint32_t sizeBytes);
