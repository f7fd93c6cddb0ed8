// SPDX-License-Identifier: MIT
// Short English texts for the host's result codes, for the tools' messages.
#include "platform/kernel/host.h"

HOST_API const char *HostResultText(uint32_t result)
{
    switch (result) {
    case HostOk: return "success";
    case HostErrorFileNotFound: return "file not found";
    case HostErrorPathNotFound: return "path not found";
    case HostErrorTooManyOpenFiles: return "too many open files";
    case HostErrorAccessDenied: return "access denied";
    case HostErrorInvalidHandle: return "invalid handle";
    case HostErrorNotEnoughMemory: return "not enough memory";
    case HostErrorInvalidParameter: return "invalid parameter";
    case HostErrorBufferOverflow: return "buffer too small";
    case HostErrorTimeout: return "timed out";
    case HostErrorModuleNotFound: return "module not found";
    case HostErrorProcNotFound: return "entry point not found";
    case HostErrorNotOwner: return "not the owner of the mutex";
    case HostErrorTooManyObjects: return "too many objects";
    case HostErrorEnvVarNotFound: return "environment variable not set";
    case HostErrorSession: return "session runtime directory refused or unusable";
    case HostErrorBadModule: return "not a module of this host";
    case HostErrorIo: return "input/output error";
    case HostErrorLayoutMismatch: return "the running session uses another layout of this module's shared data";
    case HostErrorProfileCap: return "the profile would pass the 4 MiB cap";
    case HostErrorUnsafeLink: return "a link or file that another user controls is in the way";
    case HostErrorUnsafeDirectory: return "the directory may be written by other users";
    case HostErrorDiskFull: return "no space left on the device";
    case HostErrorSoundDisabled: return "the sound theme switches this sound off";
    default: return "unknown error";
    }
}
