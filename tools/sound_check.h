// SPDX-License-Identifier: MIT
// What a sound entry's file name comes to, for `tolv entry set` and `tolv
// doctor`: the name a user typed turned into the name the profile stores,
// and a stored name checked the way the service will use it (mapped, opened
// as a tune by the tune parser, else as a wave by the file-I/O library).
//
// A new kind of name (for instance sound-theme ids) gets one branch in
// StoredSoundName, to keep it as typed, and one in CheckSoundName, to
// resolve it to a file; everything after the resolution is shared.
#pragma once
#include "platform/desktop/desktop_settings.h"
#include <cstdint>

enum : uint32_t {
    SoundPathBytes = 4096,
    SoundReasonBytes = 600,
};

enum : uint32_t {
    SoundKindWave = 0,   // any other non-empty name: the file-I/O library opens it
    SoundKindTune = 1,   // ".$$A" in the name: the tune parser reads it, the wave opener next
};

struct SoundCheck {
    uint32_t Kind;                      // SoundKindTune or SoundKindWave
    char Resolved[SoundPathBytes];      // the Linux file the name maps to ("" when it maps to none)
    char Section[260];                  // tunes: the section asked for ("" = the first one)
    uint32_t Exists;                    // a regular file is there
    uint32_t Opens;                     // the service can sound it
    uint32_t OpensAsTune;               // it opens as a tune (else, when it opens, as a wave)
    uint64_t SizeBytes;
    char Detail[SoundReasonBytes];      // what it is when it opens, why not when it does not
    char Theme[260];                    // theme: names: the theme looked up in ("" for other names)
};

// Checks the stored file name `fileName` (a field of an entry, already
// split). A `theme:ID` name is resolved through the profile's sound theme
// first, and `check->Resolved` is the file it comes to. Returns 1 when it exists and opens; 0 otherwise, with the reason
// in `check->Detail`.
int CheckSoundName(const char *fileName, SoundCheck *check);

// The sound theme that theme: names are looked up in: the profile's "Theme"
// of VORN2_AlarmSoundsData (default desktop: the theme the display's
// XSETTINGS manager publishes, else freedesktop).
// `origin` (may be null) says where the theme came from.
void ReadSoundThemeSetting(char *theme, uint32_t themeSizeBytes, char *origin, uint32_t originSizeBytes);
// The display's published sound settings, asked once per run of the tool
// and at most 1.5 s: 1 a manager answered, 0 none, -1 no display, -2 the
// display does not answer.
int DesktopSettingsOnce(DesktopSoundSettings *settings);

// Turns `typed` (what the user gave as the file name) into the name to store
// in `stored` (`storedSizeBytes`): a drive path ("X:...") stays as typed;
// a `theme:ID` name stays as typed when the id is one name;
// a Linux path, relative ones taken from the current directory, becomes
// absolute, and "C:\..." when it lies under drive C:. A tune's "+SECTION"
// suffix is kept. Returns 1, or 0 with the reason in `reason`
// (SoundReasonBytes) when the name cannot be stored.
int StoredSoundName(const char *typed, char *stored, uint32_t storedSizeBytes, char *reason);
