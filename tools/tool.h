// SPDX-License-Identifier: MIT
// Shared between the tolv program's command files.
#pragma once
#include <cstdint>

#include "service/report.h"

// ExitRefused: `tolv shell` found a live service already running in the
// session; a service manager must not retry it.
enum { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitRefused = 3 };

// Reads an alarm code (a number 0-4294967295 or a name such as "warning",
// "clear-error", "reload:3"): 1 on success.
int ParseAlarmCode(const char *text, uint32_t *code);
// Lays out the default profile, sounds and system values. With `restoreAll`
// 0 (a first run) only when the profile is missing; with 1 (`tolv init`)
// every default file that is missing. Existing files are never touched.
// 1 ok, 0 when something could not be written (said on standard error).
int EnsureDefaultPrefix(int verbose, int restoreAll);
// Writes <prefix>/system.ini with the default alarm values when missing: 1 ok.
int EnsureSystemValuesFile(int verbose);

// Where the profile the service opens lies, and what is there now.
struct ProfilePlace {
    char DosPath[260];          // as the service names it: MMBASE (to its first ";") or C:\, then \VORN.INI
    char LinuxPath[4096];       // mapped
    uint32_t FromMultimediaBase;   // MMBASE is set: the profile is the user's own
    uint32_t Exists;            // a regular file is there (through a symlink too)
    uint32_t Missing;           // nothing is there (nor a symlink); its directory may be missing too
    uint32_t Dangling;          // a symlink whose target is missing
    char LinkTarget[4096];      // of a symlink
    uint64_t SizeBytes;
    uint32_t TooLarge;          // over the profile store's 4 MiB cap: read as empty, never rewritten
    char Problem[600];          // "" or why it cannot be used (a sentence without "tolv:")
};
enum : uint64_t { ProfileCapBytes = 4u << 20 };
// Fills `place`. 1 when the profile can be opened as it is (present, or
// missing in an existing directory); 0 with `place->Problem` set.
int LocateServiceProfile(ProfilePlace *place);

// `argv[0]` is "entry", "setting" or "error".
int ProfileCommand(int argc, char **argv);
// `argv[0]` is "show" or "set".
int SystemCommand(int argc, char **argv);
// The checks of `tolv doctor`; status 0 when all is well, 1 otherwise.
int DoctorCommand(int argc, char **argv);
// Truth value: `text` is a yes/no word (TRUE/FALSE, yes/no, on/off, 1/0, any
// letter case); `*value` receives 1 or 0.
int ParseTruthValue(const char *text, int *value);
// The usage text of `tolv entry|setting|error --help`.
const char *ProfileCommandUsage(const char *command);
extern const char SystemUsage[];
extern const char DoctorUsage[];
// Null when the session's runtime directory can be used, else a sentence
// naming it and the reason (without "tolv:").
const char *SessionProblem(void);
// The hook's account of this thread's hand-overs, when the window system has
// TOLV loaded here for its hook: 1 with `report` filled; 0 (report zeroed)
// when no hook was called in this process yet.
int QueryHandoff(HandoffReport *report);
// The text of an audio device error number (as recorded in the profile's
// Error key), from the media control library.
const char *DeviceErrorText(uint32_t number);
// Null unless this process's latest load of TOLV (for the hook or the
// shell) was refused because the running service's shared record has
// another layout version; then a sentence with both versions and how to
// restart the service (without "tolv:").
const char *ServiceLayoutProblem(void);
// Says on stderr why a profile write of `path` failed, from the store's
// account of it (the lock's holder, the link or directory refused, the cap);
// `error` is errno as the write left it.
void ReportProfileWriteFailure(const char *path, int error);
