// Shared between the tolv program's command files.
#pragma once
#include <cstdint>

// ExitRefused: `tolv shell` found a live service already running in the
// session; a service manager must not retry it.
enum { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitRefused = 3 };

// Reads an alarm code (a number 0-4294967295 or a name such as "warning",
// "clear-error", "reload:3"): 1 on success.
int ParseAlarmCode(const char *text, uint32_t *code);
// Lays out the default profile, sounds and system values when missing: 1 ok.
int EnsureDefaultPrefix(int verbose);
// Writes <prefix>/system.ini with the default alarm values when missing: 1 ok.
int EnsureSystemValuesFile(void);

// `argv[0]` is "entry", "setting" or "error".
int ProfileCommand(int argc, char **argv);
// `argv[0]` is "show" or "set".
int SystemCommand(int argc, char **argv);
