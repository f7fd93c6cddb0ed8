// SPDX-License-Identifier: MIT
// The desktop session: the runtime directory that every process of the session
// shares, the prefix that holds a user's files, and the shared segments that
// live in the runtime directory. Services build their shared tables on these.
#pragma once
#include "platform/kernel/host.h"

// Fills `out` with the runtime directory ($TOLV_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/tolv, else /tmp/tolv-<uid>), creating it mode 0700 when it
// is missing. Returns HostOk, HostErrorBufferOverflow when the path does not
// fit, or HostErrorSession when the directory is a symlink, is not a
// directory, is owned by another user or is open to others; the reason is
// then in SessionLastError().
HOST_API uint32_t SessionRuntimeDir(char *out, uint32_t outSizeBytes) HOST_SYMBOL(SessionRuntimeDir);
// A number that stays the same while the variables naming the runtime
// directory keep their values and changes when one of them changes, with no
// system call: what a module that keeps something of the session (MDM's
// device record) asks before it checks the directory again.
HOST_API uint32_t SessionBindingNumber(void) HOST_SYMBOL(SessionBindingNumber);

// Fills `out` with the prefix ($TOLV_PREFIX, else
// ${XDG_DATA_HOME:-~/.local/share}/tolv). Does not create it.
HOST_API uint32_t SessionPrefixDir(char *out, uint32_t outSizeBytes) HOST_SYMBOL(SessionPrefixDir);

// The text of the last session failure of this thread ("" when none).
HOST_API const char *SessionLastError(void) HOST_SYMBOL(SessionLastError);

// Maps the segment `name` of the runtime directory, `sizeBytes` long, shared
// by every process of the session. When no live process has it mapped (also
// after all earlier users were killed) it starts from `initialImage`
// (`sizeBytes` bytes; zeros when null) and `*fresh` is set to 1, else 0.
// `*segment` receives a handle for SegmentUnmap. A segment whose file has a
// different size is refused with HostErrorSession rather than reused.
HOST_API uint32_t SegmentMap(const char *name, uint32_t sizeBytes, const void *initialImage,
                             void **address, uint32_t *segment, uint32_t *fresh) HOST_SYMBOL(SegmentMap);

// Unmaps a segment mapped by this process and drops its claim on it.
HOST_API uint32_t SegmentUnmap(uint32_t segment) HOST_SYMBOL(SegmentUnmap);
// Drops this process's claim on a segment but leaves a private copy of it
// mapped at the same address until the process exits, for threads that may
// still read it (a module freed while its threads wind down).
HOST_API uint32_t SegmentLetGo(uint32_t segment) HOST_SYMBOL(SegmentLetGo);

// Every process of the session holds a slot of the session's process table
// for as long as it lives: taken at its first use of the session, given back
// by the kernel when it dies (a lock held on the slot, not a stored count).
// `*slot` and `*generation` name this process; HostOk or HostErrorSession.
HOST_API uint32_t SessionProcessSlot(uint32_t *slot, uint32_t *generation) HOST_SYMBOL(SessionProcessSlot);
// Truth value: the process that held `slot` with `generation` is still alive.
HOST_API uint32_t SessionProcessAlive(uint32_t slot, uint32_t generation) HOST_SYMBOL(SessionProcessAlive);
