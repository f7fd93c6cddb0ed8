// SPDX-License-Identifier: MIT
// One way into the X server for every thread of the shell.
#pragma once
#include <xcb/xcb.h>

// xcb_connect, one caller at a time: libXau, which finds the display's
// authority file for it, builds that file's name in a static buffer, so two
// threads connecting at once (the bell bridge and the desktop settings
// watch) would write it together. Never null; check with
// xcb_connection_has_error.
xcb_connection_t *ShellXConnect(const char *display, int *screen);
