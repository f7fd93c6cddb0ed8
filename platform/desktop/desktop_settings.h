// SPDX-License-Identifier: MIT
// The desktop's sound settings as the service process last heard them: the
// event-sound switch and the sound-theme name that the desktop publishes
// (XSETTINGS Net/EnableEventSounds and Net/SoundThemeName). The shell's
// watch writes them; the service reads them at each alarm. With nothing
// published, sounds are on and the theme is the profile's own.
//
// Also the pure reading of an XSETTINGS property, laid out as the
// _XSETTINGS_SETTINGS property of the XSETTINGS protocol: a byte-order
// byte, 3 unused, CARD32 serial, CARD32 count, then each setting: CARD8 type
// (0 integer, 1 string, 2 colour), 1 unused, CARD16 name length, the name
// padded to 4, CARD32 last-change serial, then an INT32, or a CARD32 length
// and the bytes padded to 4, or four CARD16.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t {
    DesktopThemeNameBytes = 64,
    DesktopOriginBytes = 160,
    XSettingsTypeInteger = 0,
    XSettingsTypeString = 1,
    XSettingsTypeColor = 2,
};

#define DesktopThemeKeyword "desktop"   // a profile Theme that follows the desktop

struct DesktopSoundSettings {
    uint32_t HaveEventSounds;   // the desktop says whether event sounds are on
    uint32_t EventSounds;       // ... and they are (1) or are not (0)
    uint32_t HaveThemeName;     // the desktop names a sound theme
    char ThemeName[DesktopThemeNameBytes];
    char Origin[DesktopOriginBytes];   // where they came from, for the tools
};

// One setting found in a property: its type and value.
struct XSettingsValue {
    uint32_t Type;
    int32_t Integer;
    const char *Text;       // into the property, not terminated
    uint32_t TextLength;
};

// ---- Pure part ----------------------------------------------------------------------------------

// Finds setting `name` in the property bytes. Returns HostOk; HostErrorFileNotFound
// when it is not there; HostErrorInvalidParameter when the bytes are not a
// well-formed property up to the point the search reached.
HOST_API uint32_t XSettingsFind(const uint8_t *data, uint32_t lengthBytes, const char *name, XSettingsValue *value) HOST_SYMBOL(XSettingsFind);
// Reads the two sound settings from property bytes into `settings` (Origin
// untouched): a setting of the wrong type or an unusable theme name counts
// as not published. Returns HostOk or HostErrorInvalidParameter (nothing set).
HOST_API uint32_t XSettingsReadSound(const uint8_t *data, uint32_t lengthBytes, DesktopSoundSettings *settings) HOST_SYMBOL(XSettingsReadSound);

// ---- The process's record -------------------------------------------------------------------

// Replaces the record (null: nothing published) and, when the theme name
// changed, the generation; then calls the wake procedure, if any.
HOST_API void DesktopSettingsPublish(const DesktopSoundSettings *settings) HOST_SYMBOL(DesktopSettingsPublish);
// A copy of the record.
HOST_API void DesktopSettingsCurrent(DesktopSoundSettings *settings) HOST_SYMBOL(DesktopSettingsCurrent);
// Truth value: event sounds are on as far as the desktop is concerned.
HOST_API uint32_t DesktopEventSoundsEnabled(void) HOST_SYMBOL(DesktopEventSoundsEnabled);
// Counts the changes of the published theme name.
HOST_API uint32_t DesktopSettingsGeneration(void) HOST_SYMBOL(DesktopSettingsGeneration);
// Sets the procedure each publish calls (null: none), for the service to be
// woken when its theme changes.
HOST_API void DesktopSettingsSetWake(void (*wake)(void)) HOST_SYMBOL(DesktopSettingsSetWake);
// The theme in force for the profile's Theme value `profileTheme`: the
// value itself, or for "desktop" (any letter case) and empty the desktop's
// theme when one is published, else freedesktop. `origin` (may be null)
// says where it came from.
HOST_API void DesktopThemeInForce(const char *profileTheme, const DesktopSoundSettings *settings, char *theme,
                                  uint32_t themeSizeBytes, char *origin, uint32_t originSizeBytes) HOST_SYMBOL(DesktopThemeInForce);

// ---- Who raised an alarm --------------------------------------------------------------------

// The shell's bell bridge brackets each alarm it raises: +1 before, -1 after.
HOST_API void DesktopBellRaise(int32_t delta) HOST_SYMBOL(DesktopBellRaise);
// Truth value: a bell's alarm is being raised in this process.
HOST_API uint32_t DesktopBellRaising(void) HOST_SYMBOL(DesktopBellRaising);
// The sound-naming id of an X bell raised as alarm `code`: bell-window-system
// for 0 and codes without a name of their own, dialog-information (1),
// dialog-error (2), dialog-question (3), service-login (7).
HOST_API const char *DesktopBellEventId(uint32_t code) HOST_SYMBOL(DesktopBellEventId);
// Names process `pid` for a sound server: `application` its desktop id
// (from the systemd unit a desktop starts it in, app-...-ID-N.scope or
// app-...-ID@N.service, when its parent is outside that unit) else its
// executable's name, `binary` the executable's name. Returns HostOk; HostErrorFileNotFound when `pid` is no
// live process; HostErrorAccessDenied when it is another user's. Nothing
// else about the process is read. The names of the last raisers named at
// 128 bytes each are kept, with descriptors of their processes, and given
// again while each is the same live process of this user running the same
// executable.
HOST_API uint32_t DesktopDescribeProcess(uint32_t pid, char *application, uint32_t applicationSizeBytes, char *binary,
                                         uint32_t binarySizeBytes) HOST_SYMBOL(DesktopDescribeProcess);
// The desktop id in one line of /proc/PID/cgroup text (its last path
// component), or 0: pure, for tests.
HOST_API uint32_t DesktopIdFromCgroup(const char *line, char *id, uint32_t idSizeBytes) HOST_SYMBOL(DesktopIdFromCgroup);
