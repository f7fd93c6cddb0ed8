// SPDX-License-Identifier: MIT
// What `tolv shell` tells the world around it: the service manager
// (systemd's notification socket), the journal (a priority on each line
// when standard error is the journal), and the session (a record of what
// the running service sees, which `tolv doctor` reads instead of its own
// environment). The checks themselves live with the outputs and the loader.
#pragma once
#include <cstdint>
#include <cstdio>

// ---- The service manager ----------------------------------------------------------

// Sends `state` ("READY=1", "STOPPING=1", ...) to the socket that
// NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace), as
// sd_notify(3) does. 1 when sent, 0 when no manager listens (no
// NOTIFY_SOCKET) or the send failed.
int ServiceManagerNotify(const char *state);

// ---- Journal priorities -----------------------------------------------------------

enum : int { LineError = 3, LineWarning = 4, LineInfo = 6 };

// Looks once whether standard output and standard error are the journal's
// stream (JOURNAL_STREAM names the device and inode of that stream).
void JournalLinesInit(void);
// The prefix for a line of `priority` written to standard error ("<3>" and
// so on, sd-daemon(3)) when it is the journal; "" otherwise.
const char *ErrorLinePrefix(int priority);
// The same for a line written to standard output.
const char *OutputLinePrefix(int priority);
// The prefix of an information line written to `stream`: standard output
// or standard error (a warning there), "" for any other stream.
const char *ReportLinePrefix(FILE *stream);

// ---- The published record ----

// The audio result when the media control library itself is missing (the
// library's own error numbers start at 5001).
enum : uint32_t { AudioCheckNoLibrary = 1 };

// -----------------------------------------------------------

enum : uint32_t { ModuleMissing = 0, ModuleLoaded = 1, ModuleAvailable = 2 };

// What the running service sees, as it published it in the session
// directory (file "service", mode 0600, replaced whole).
struct PublishedService {
    char Version[32];
    uint32_t ProcessId;
    uint64_t StartTicks;           // the process's start time (/proc/PID/stat), against a reused id
    char SpeakerSetting[300];      // TOLV_SPEAKER as the service has it ("" unset)
    char Speaker[300];             // the back end it uses ("pulse", "alsa:hw:1", "pcspkr:/dev/input/...")
    uint32_t SpeakerResult;        // its open check at start: 0 opens, else the host's result code
    char AudioSetting[300];        // TOLV_AUDIO as the service has it
    char Audio[300];               // the output the media control library uses ("pulse", "wav:FILE")
    uint32_t AudioResult;          // 0, or why there is none (a bad setting, no library)
    char PulseServer[300];         // PULSE_SERVER as the service has it
    char RuntimeDir[300];          // XDG_RUNTIME_DIR as the service has it (where the sound server is)
    char Profile[4096];            // the profile's Linux path
    struct {
        char Name[32];             // TOLV, MDM, MMIO, speaker_alsa, speaker_pulse
        uint32_t State;            // ModuleLoaded, ModuleAvailable (not loaded yet), ModuleMissing
        char Path[600];            // loaded from, or would be loaded from; "" when missing
        char Searched[1200];
    } Modules[5];
    uint32_t ModuleCount;
};

// Fills `record` for this process (the running service): version, process,
// outputs and their results as given, environment, profile and modules.
void ServiceRecordFill(PublishedService *record, const char *speaker, uint32_t speakerResult, const char *audio,
                       uint32_t audioResult);
// Writes `record` to the session directory, replacing the one there. 1 ok.
int ServiceRecordPublish(const PublishedService *record);
// Takes the record away (at a clean stop). Only this process's own.
void ServiceRecordWithdraw(void);
// Reads the record of the session's service: 1 when one is there and its
// process still runs (the same process: same id and start time); 0 when
// none is, or the process that wrote it is gone (`*stale` 1 then).
int ServiceRecordRead(PublishedService *record, int *stale);
