// SPDX-License-Identifier: MIT
// The desktop shell stand-in, for the tolv program's dispatch.
#pragma once

// Runs the service in the foreground until SIGINT, SIGTERM or SIGHUP: the
// exit status of `tolv shell` (ExitOk, ExitFailure, ExitRefused).
int ShellCommand(void);
