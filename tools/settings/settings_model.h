// SPDX-License-Identifier: MIT
// What the settings window shows, read without GTK: the status of the
// session's service, the settings, the rows of the alarm list with readable
// names for their sounds, and the sounds of the theme in force. Edits do
// not belong here: the window makes them through the tools' checked store
// (tools/profile_edit.h), as `tolv entry set` and `tolv setting set` do.
#pragma once
#include <cstdint>

enum : uint32_t {
    SettingsTextBytes = 600,
    SettingsRowCount = 256,        // alarm rows shown at most
    SettingsThemeSoundCount = 256, // theme sounds listed at most
    SettingsIdBytes = 128,
};

// The status line. Every field is read afresh by ReadSettingsStatus.
struct SettingsStatus {
    uint32_t ServiceRuns;                   // a live alarm hook of TOLV is installed in the session
    uint32_t ServiceProcessId;              // its installer; 0 when unknown
    char Outputs[SettingsTextBytes];        // "speaker ..., audio ..." as the service published it; "" when none
    char Theme[260];                        // the sound theme that theme: sounds come from
    char ThemeSource[SettingsTextBytes];    // where that choice comes from
    uint32_t SoundsOn;                      // tunes and waves sound
    char SoundsSource[SettingsTextBytes];   // where that choice comes from
    uint32_t ErrorRecorded;                 // the profile holds a recorded device error
    char ErrorText[SettingsTextBytes];      // "5012: the audio output ..." when recorded
    char Problem[SettingsTextBytes];        // "" or why the session or profile cannot be used
};

// The three settings as the service reads them (defaults when absent).
struct SettingsValues {
    uint32_t EnableSounds;      // "EnableSounds" is TRUE in any letter case
    uint32_t Volume;            // "Volume", 0 to 100 as shown (larger values shown as 100)
    uint32_t ApplyVolumeToAll;  // "ApplyVolumeToAll" is TRUE in any letter case
};

enum : uint32_t {
    AlarmSoundNone = 0,   // no entry, or an entry without a file name
    AlarmSoundTheme = 1,  // theme:ID
    AlarmSoundTune = 2,   // ".$$A" in the name
    AlarmSoundWave = 3,   // any other file
};

struct AlarmRow {
    uint32_t Code;
    uint32_t Configured;                // the profile holds an entry for the code
    uint32_t Standard;                  // 0 to 7: always listed
    uint32_t Kind;                      // AlarmSound...
    char FileName[260];                 // the entry's file name field
    char Description[260];              // the entry's, else the code's standard name
    uint32_t Volume;                    // the entry's volume (70 without one)
    char Readable[SettingsTextBytes];   // what it sounds, for people
};

struct AlarmRowList {
    uint32_t Count;
    AlarmRow Rows[SettingsRowCount];
};

struct ThemeSound {
    char Id[SettingsIdBytes];   // the sound-naming id, such as dialog-warning
    char Path[4096];            // the file it resolves to in the theme in force
};

struct ThemeSoundList {
    char Theme[260];
    uint32_t Count;
    ThemeSound Sounds[SettingsThemeSoundCount];
};

// Fills `status`. Nothing is raised and nothing written.
void ReadSettingsStatus(SettingsStatus *status);
// Fills `values` from the profile; defaults where it has none.
void ReadSettingsValues(SettingsValues *values);
// The standard codes 0 to 7 and every configured code, in ascending order.
void ReadAlarmRows(AlarmRowList *list);
// The standard name of a code ("Warning" for 0 ...), or "" for others.
const char *StandardAlarmName(uint32_t code);
// What `fileName` (an entry's file name field) sounds, for people, into
// `out` (SettingsTextBytes): "Theme sound dialog-warning", "Tune WARNING
// (section Done)", "Sound file CHIME.WAV", "Silent". Returns its AlarmSound kind.
uint32_t DescribeSoundName(const char *fileName, char *out);
// The sounds of the theme in force, the themes it inherits and
// freedesktop, each id once, in name order, with the file it resolves to.
void ListThemeSounds(ThemeSoundList *list);
// Fills `out` (SettingsTextBytes) with the profile's path for messages, or "".
void SettingsProfilePath(char *out);
// Truth value: the profile's file changed (size or modification time) since
// the last call; the first call gives 1.
uint32_t SettingsProfileChanged(void);
