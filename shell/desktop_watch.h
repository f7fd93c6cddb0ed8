// SPDX-License-Identifier: MIT
// The desktop-settings watch of `tolv shell`: the event-sound switch and the
// sound-theme name that the desktop's XSETTINGS manager publishes
// (Net/EnableEventSounds, Net/SoundThemeName), followed live. The manager is
// the owner of the selection _XSETTINGS_S<screen>; its settings are the
// property _XSETTINGS_SETTINGS of the owner's window, watched with
// PropertyNotify; a new manager announces itself with a MANAGER client
// message on the root window (the XSETTINGS specification's "Finding the
// settings manager" and "Notification of changes"). When the manager goes
// away the last values hold; with none at all TOLV's own settings apply.
//
// Only XSETTINGS is read: every desktop that sets these (GNOME's settings
// daemon from org.gnome.desktop.sound, Xfce's xfsettingsd, MATE's settings
// daemon, KDE through xsettingsd) publishes them there for X clients.
#pragma once
#include "platform/desktop/desktop_settings.h"

#include <cstdio>

// Reads the settings once from $DISPLAY, publishes them to the process's
// record, prints what it found on standard output, then follows changes on
// a thread of its own. Returns 1 when a watch runs, else 0 (no display).
// Call with the stop signals blocked.
int DesktopWatchStart(void);
// The same for `display` (null: $DISPLAY), printing to `report` (null: none).
int DesktopWatchStartWith(const char *display, FILE *report);
// Ends the watch thread (bounded: it waits on nothing but its own wake-up).
void DesktopWatchStop(void);
// Reads the sound settings of display `display` (null: $DISPLAY) once into
// `settings`: 1 when a manager answered, 0 when the display has none, -1
// when the display cannot be reached. For the tools.
int DesktopSettingsFetch(const char *display, DesktopSoundSettings *settings);
// The same within `timeoutMs`: -2 when the display took the connection
// but did not answer in time (a stopped server); the read then ends on a
// thread of its own. For tools, which must not hang on a server.
int DesktopSettingsFetchBounded(const char *display, DesktopSoundSettings *settings, int timeoutMs);
