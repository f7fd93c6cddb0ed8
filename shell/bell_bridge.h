// SPDX-License-Identifier: MIT
// The X bell bridge of `tolv shell`: while the service runs, the bells that X
// clients ring on the display (XBell, a terminal's BEL, XKB named bells) are
// raised as alarms through the window system's alarm call, and the X
// server's own audible bell is off. The server gives its bell back by itself
// when the bridge's connection closes, however the process ends.
//
// Bell name to alarm code: the profile's [TOLV_Bells] section, key the XKB
// bell name ("None" for an unnamed bell), value a code 0-4294967295 that is
// not a request code (998-1012); anything else takes the default:
//   None, TerminalBell 0; Info 1; MinorError, MajorError, BadValue, Failure 2;
//   Question 3; Start 7; every other name 0.
#pragma once
#include <cstdint>
#include <cstdio>

// Raises one alarm; returns its answer. The bridge calls it on its thread.
typedef uint32_t (*BellRaiseProc)(uint32_t alarmCode);

// Starts the bridge for $DISPLAY, unless TOLV_X11_BELL is 0, with alarms
// raised through the window system's alarm call, and prints one line to
// standard output: whether bells of the display sound through the profile,
// or why not. Returns 1 when the bridge runs, else 0. Call with the stop
// signals blocked, so the bridge's thread never takes them.
int BellBridgeStart(void);
// The same for `display` (null: $DISPLAY; TOLV_X11_BELL is not looked at)
// with alarms raised through `raise` (null: the window system's alarm call);
// the line goes to `report` (null: none). For tests and benchmarks.
int BellBridgeStartWith(const char *display, BellRaiseProc raise, FILE *report);
// Stops the bridge and waits for its thread; closing its connection gives
// the server its bell back. Harmless when it does not run.
void BellBridgeStop(void);

// The default code of an XKB bell name ("" or "None" for an unnamed bell).
uint32_t BellDefaultCode(const char *name);
// The code for bell `name` from [TOLV_Bells] of the profile `profile`, else
// the default.
uint32_t BellCodeFromProfile(uint32_t profile, const char *name);
