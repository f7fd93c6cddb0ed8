// SPDX-License-Identifier: MIT
// The public C entry point of <tolv/alarm.h>: the window system's alarm call
// on the desktop window. Nothing else belongs here.
#include "include/tolv/alarm.h"

#include "platform/window/window.h"

unsigned tolv_alarm(unsigned code) { return WindowAlarm(WindowDesktop, code); }
