// SPDX-License-Identifier: MIT
// The checked store: every edit of the service's profile that a user can
// make, checked before anything is written, then followed by the request
// that makes a running service take it up. `tolv entry|setting|error` and
// the settings window both edit through these functions and nothing else,
// so they refuse the same values with the same words. Nothing is printed
// here: each function fills an EditReport, which the command prints and
// the window shows.
#pragma once
#include <cstdint>

enum : uint32_t {
    EditMessageBytes = 1400,
    EditValueBytes = 1040,   // a typed entry value: file name, description and volume
};

// What came of telling the service about an edit.
enum : uint32_t {
    TakeUpNotNeeded = 0,   // the service reads it at the code's next alarm: nothing was raised
    TakeUpTaken = 1,       // the service served the request
    TakeUpBusy = 2,        // the hand-over's time limit answered: the request waits for the busy service
    TakeUpNoService = 3,   // no service runs in this session; it reads the edit when it starts
    TakeUpNoSession = 4,   // the session directory cannot be used (SessionProblem says why)
    TakeUpDeclined = 5,    // the service answered the request with 0
    TakeUpNotAttached = 6, // this process could not attach to the session's service
};

struct EditReport {
    int Status;                       // ExitOk, ExitUsage or ExitFailure (tools/tool.h)
    char Error[EditMessageBytes];     // a refusal, as the command says it after "tolv: "
    char Reason[EditMessageBytes];    // a refused sound: the checker's own words, "FILE: why"
    char Checked[EditMessageBytes];   // an accepted sound: "NAME: what it is (FILE)"
    char Warning[EditMessageBytes];   // a sound stored although the checker refused it (force)
    char Note[EditMessageBytes];      // stored, with something worth knowing (a theme not installed)
    char Written[64];                 // a setting: the value stored
    uint32_t Request;                 // the request raised, 0 when none
    uint32_t TakeUp;                  // TakeUp...
};

// Truth value: the open profile holds `application`/`key` exactly.
int ProfileHasKey(uint32_t profile, const char *application, const char *key);
// Truth value: `code` is one the service takes as a request (998, 999, 1000 to 1012).
int IsRequestCode(uint32_t code);

// Sets the entry of `code` to `typed` (FILE[#DESCRIPTION[#VOLUME]] as a
// user writes it: the file is stored as an absolute path, or C:\... under
// drive C:). The file must exist and be a tune the parser reads or a sound
// the file-I/O library opens, unless `force`. Codes 3 to 6 are reloaded.
// Returns the report's Status.
int EditEntrySet(uint32_t code, const char *typed, int force, EditReport *report);
// Removes the entry of `code`; refused when it has none.
int EditEntryRemove(uint32_t code, EditReport *report);
// Sets EnableSounds, Volume, ApplyVolumeToAll or Theme (`name` in any
// letter case) from `value` (TRUE/FALSE and the other yes/no words; 0 to
// 100; desktop or a theme's folder name). EnableSounds raises clear-error
// (998, the only request that re-reads it), the others reload-volume (999).
int EditSettingSet(const char *name, const char *value, EditReport *report);
// Clears the recorded device error: raises 998, and deletes the key itself
// when it is still there (no service ran to delete it).
int EditErrorClear(EditReport *report);
// Sets the code that X bells named `name` are raised as (`codeText` a code
// or a code's name, not a request), or with `codeText` null removes it (a
// name with no code set writes nothing and says so in Note). The bridge
// reads them at each bell: nothing is raised.
int EditBellSet(const char *name, const char *codeText, EditReport *report);
// Raises `request` (or any code) through the window system's alarm call on
// this thread and says what came of it: TakeUpTaken only when the service
// itself answered (a busy service's time limit answers TakeUpBusy: the
// request only waits in the hand-over, where the next alarm raised replaces
// it), TakeUpDeclined, TakeUpNoService, TakeUpNotAttached or TakeUpNoSession.
uint32_t EditRaiseAlarm(uint32_t code);
