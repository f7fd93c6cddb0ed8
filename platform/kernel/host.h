// SPDX-License-Identifier: MIT
// The host's common ground: the export macro and the one list of result codes
// that every host service returns. Nothing service-specific belongs here.
#pragma once
#include <cstdint>

#define HOST_API extern "C" __attribute__((visibility("default")))
// Every host entry is declared `HOST_API ... Name(...) HOST_SYMBOL(Name);`:
// the library exports it as "tolvhost_Name", the name the project's modules
// and programs link against, so no function of a program's own with the
// plain name can take its place (the link script exports nothing else but
// the public tolv_* API).
#define HOST_SYMBOL(name) __asm__("tolvhost_" #name)

// Result codes of the host services; 0 is success everywhere.
enum : uint32_t {
    HostOk = 0,
    HostErrorFileNotFound = 2,
    HostErrorPathNotFound = 3,
    HostErrorTooManyOpenFiles = 4,
    HostErrorAccessDenied = 5,
    HostErrorInvalidHandle = 6,
    HostErrorNotEnoughMemory = 8,
    HostErrorInvalidParameter = 87,
    HostErrorBufferOverflow = 111,
    HostErrorTimeout = 121,          // a wait ran out of time
    HostErrorModuleNotFound = 126,
    HostErrorProcNotFound = 127,
    HostErrorNotOwner = 288,         // mutex unlocked by a thread that does not own it
    HostErrorTooManyObjects = 290,   // the session's object table is full
    HostErrorEnvVarNotFound = 203,
    HostErrorSession = 300,          // runtime directory refused or unusable (see SessionLastError)
    HostErrorBadModule = 301,        // a module without the host's module record
    HostErrorIo = 302,               // a read, write or sync failed
    HostErrorProfileCap = 303,       // the edit would make the profile pass its 4 MiB cap
    HostErrorUnsafeLink = 304,       // a link (or file) that another user controls stands where the write goes
    HostErrorUnsafeDirectory = 305,  // the directory a private file goes to may be written by other users
    HostErrorDiskFull = 306,         // no space (or quota) left for a write
    HostErrorSoundDisabled = 310,    // a sound theme switches the sound off (a .disabled file)
    HostErrorLayoutMismatch = 320,   // the session's copy of a module's shared data has another layout
};

// A short English text for a result code, for the tools' messages.
HOST_API const char *HostResultText(uint32_t result) HOST_SYMBOL(HostResultText);
