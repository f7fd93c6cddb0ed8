// SPDX-License-Identifier: MIT
// The service manager's notification socket, journal priorities and the
// record the running service publishes in the session (see
// service_manager.h). Nothing here sounds or opens an output.
#include "shell/service_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module.h"
#include "platform/kernel/session.h"
#include "platform/speaker/output.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TOLV_VERSION
#error "TOLV_VERSION comes from the project's version in CMake"
#endif

// Paths are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

// ---- The service manager ----------------------------------------------------------

int ServiceManagerNotify(const char *state)
{
    const char *socketName = getenv("NOTIFY_SOCKET");
    if (!socketName || (socketName[0] != '/' && socketName[0] != '@') || strlen(socketName) >= sizeof(((sockaddr_un *)nullptr)->sun_path))
        return 0;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socketName);
    memcpy(address.sun_path, socketName, length);
    if (socketName[0] == '@')
        address.sun_path[0] = '\0';   // the abstract namespace
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    socklen_t addressBytes = socklen_t(offsetof(sockaddr_un, sun_path) + length + (socketName[0] == '/' ? 1 : 0));
    ssize_t sent;
    do
        sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address), addressBytes);
    while (sent < 0 && errno == EINTR);
    close(fd);
    return sent == ssize_t(strlen(state));
}

// ---- Journal priorities -----------------------------------------------------------

static struct {
    int Output;   // standard output is the journal's stream
    int Error;    // standard error is
} JournalLines;

static int IsJournalStream(int fd, unsigned long long device, unsigned long long inode)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (unsigned long long)st.st_dev == device && (unsigned long long)st.st_ino == inode;
}

void JournalLinesInit(void)
{
    JournalLines.Output = JournalLines.Error = 0;
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return;
    JournalLines.Output = IsJournalStream(1, device, inode);
    JournalLines.Error = IsJournalStream(2, device, inode);
}

static const char *PriorityText(int priority)
{
    switch (priority) {
    case LineError: return "<3>";
    case LineWarning: return "<4>";
    default: return "<6>";
    }
}

const char *ErrorLinePrefix(int priority) { return JournalLines.Error ? PriorityText(priority) : ""; }
const char *OutputLinePrefix(int priority) { return JournalLines.Output ? PriorityText(priority) : ""; }

const char *ReportLinePrefix(FILE *stream)
{
    if (stream == stdout)
        return OutputLinePrefix(LineInfo);
    return stream == stderr ? ErrorLinePrefix(LineWarning) : "";
}

// ---- The published record -----------------------------------------------------------

static const char RecordName[] = "service";

// Field 22 of /proc/PID/stat: the start time in clock ticks; 0 when unknown.
static uint64_t ProcessStartTicks(uint32_t processId)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", processId);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    // The command name may hold spaces and parentheses: count from the last ')'.
    char *p = strrchr(text, ')');
    if (!p)
        return 0;
    unsigned long long ticks = 0;
    int field = 2;
    for (p++; *p && field < 22; p++)
        if (*p == ' ')
            field++;
    if (field != 22 || sscanf(p, "%llu", &ticks) != 1)
        return 0;
    return ticks;
}

static void CopyEnvironment(char *out, size_t outBytes, const char *name)
{
    const char *value = getenv(name);
    snprintf(out, outBytes, "%s", value ? value : "");
}

// One module as this process has it: where it came from, or where it was
// looked for.
static void DescribeModule(PublishedService *record, const char *name, const char *entry)
{
    if (record->ModuleCount >= sizeof record->Modules / sizeof record->Modules[0])
        return;
    auto *m = &record->Modules[record->ModuleCount++];
    snprintf(m->Name, sizeof m->Name, "%s", name);
    uint32_t module = 0;
    void *proc = nullptr;
    Dl_info info = {};
    if (ModuleQueryHandle(name, &module) == HostOk && ModuleQueryProc(module, entry, &proc) == HostOk &&
        dladdr(proc, &info) && info.dli_fname) {
        m->State = ModuleLoaded;
        snprintf(m->Path, sizeof m->Path, "%s", info.dli_fname);
        return;
    }
    m->State = ModuleFindFile(name, m->Path, sizeof m->Path, m->Searched, sizeof m->Searched) == HostOk
                   ? ModuleAvailable
                   : ModuleMissing;
}

void ServiceRecordFill(PublishedService *record, const char *speaker, uint32_t speakerResult, const char *audio,
                       uint32_t audioResult)
{
    memset(record, 0, sizeof *record);
    snprintf(record->Version, sizeof record->Version, "%s", TOLV_VERSION);
    record->ProcessId = uint32_t(getpid());
    record->StartTicks = ProcessStartTicks(record->ProcessId);
    CopyEnvironment(record->SpeakerSetting, sizeof record->SpeakerSetting, "TOLV_SPEAKER");
    snprintf(record->Speaker, sizeof record->Speaker, "%s", speaker);
    record->SpeakerResult = speakerResult;
    CopyEnvironment(record->AudioSetting, sizeof record->AudioSetting, "TOLV_AUDIO");
    snprintf(record->Audio, sizeof record->Audio, "%s", audio);
    record->AudioResult = audioResult;
    CopyEnvironment(record->PulseServer, sizeof record->PulseServer, "PULSE_SERVER");
    CopyEnvironment(record->RuntimeDir, sizeof record->RuntimeDir, "XDG_RUNTIME_DIR");
    DescribeModule(record, "TOLV", "SYSDLLSOrd1");
    DescribeModule(record, "MDM", "mciSendCommand");
    DescribeModule(record, "MMIO", "mmioOpen");
    DescribeModule(record, SPEAKER_ALSA_MODULE, SPEAKER_ALSA_SYMBOL);
    DescribeModule(record, SPEAKER_PULSE_MODULE, SPEAKER_PULSE_SYMBOL);
}

static int RecordPath(char *path, size_t pathBytes, const char *suffix)
{
    char runtime[512];
    if (SessionRuntimeDir(runtime, sizeof runtime) != HostOk)
        return 0;
    snprintf(path, pathBytes, "%s/%s%s", runtime, RecordName, suffix);
    return 1;
}

// Values are single lines: a line break in a setting would start a key.
static void PutValue(FILE *f, const char *key, const char *value)
{
    fprintf(f, "%s=", key);
    for (const char *p = value; *p; p++)
        fputc(*p == '\n' || *p == '\r' ? ' ' : *p, f);
    fputc('\n', f);
}

int ServiceRecordPublish(const PublishedService *record)
{
    char path[700], temporary[720];
    if (!RecordPath(path, sizeof path, "") || !RecordPath(temporary, sizeof temporary, ".new"))
        return 0;
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(temporary);
        return 0;
    }
    char number[32];
    PutValue(f, "version", record->Version);
    snprintf(number, sizeof number, "%u", record->ProcessId);
    PutValue(f, "process", number);
    snprintf(number, sizeof number, "%llu", (unsigned long long)record->StartTicks);
    PutValue(f, "start", number);
    PutValue(f, "speaker-setting", record->SpeakerSetting);
    PutValue(f, "speaker", record->Speaker);
    snprintf(number, sizeof number, "%u", record->SpeakerResult);
    PutValue(f, "speaker-result", number);
    PutValue(f, "audio-setting", record->AudioSetting);
    PutValue(f, "audio", record->Audio);
    snprintf(number, sizeof number, "%u", record->AudioResult);
    PutValue(f, "audio-result", number);
    PutValue(f, "pulse-server", record->PulseServer);
    PutValue(f, "runtime-dir", record->RuntimeDir);
    PutValue(f, "profile", record->Profile);
    for (uint32_t i = 0; i < record->ModuleCount; i++) {
        char key[64];
        snprintf(key, sizeof key, "module-%s", record->Modules[i].Name);
        char value[700];
        static const char *const States[] = {"missing:", "loaded:", "available:"};
        snprintf(value, sizeof value, "%s%s", States[record->Modules[i].State % 3], record->Modules[i].Path);
        PutValue(f, key, value);
        snprintf(key, sizeof key, "searched-%s", record->Modules[i].Name);
        PutValue(f, key, record->Modules[i].Searched);
    }
    int ok = fflush(f) == 0 && ferror(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(temporary, path) == 0)
        return 1;
    unlink(temporary);
    return 0;
}

void ServiceRecordWithdraw(void)
{
    PublishedService record;
    int stale = 0;
    char path[700];
    if (ServiceRecordRead(&record, &stale) && record.ProcessId == uint32_t(getpid()) && RecordPath(path, sizeof path, ""))
        unlink(path);
}

static void TakeValue(char *out, size_t outBytes, const char *value) { snprintf(out, outBytes, "%s", value); }

int ServiceRecordRead(PublishedService *record, int *stale)
{
    memset(record, 0, sizeof *record);
    *stale = 0;
    char path[700];
    if (!RecordPath(path, sizeof path, ""))
        return 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        close(fd);
        return 0;
    }
    char line[4400];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        char *equals = strchr(line, '=');
        if (!equals)
            continue;
        *equals = 0;
        const char *key = line, *value = equals + 1;
        if (strcmp(key, "version") == 0)
            TakeValue(record->Version, sizeof record->Version, value);
        else if (strcmp(key, "process") == 0)
            record->ProcessId = uint32_t(strtoul(value, nullptr, 10));
        else if (strcmp(key, "start") == 0)
            record->StartTicks = strtoull(value, nullptr, 10);
        else if (strcmp(key, "speaker-setting") == 0)
            TakeValue(record->SpeakerSetting, sizeof record->SpeakerSetting, value);
        else if (strcmp(key, "speaker") == 0)
            TakeValue(record->Speaker, sizeof record->Speaker, value);
        else if (strcmp(key, "speaker-result") == 0)
            record->SpeakerResult = uint32_t(strtoul(value, nullptr, 10));
        else if (strcmp(key, "audio-setting") == 0)
            TakeValue(record->AudioSetting, sizeof record->AudioSetting, value);
        else if (strcmp(key, "audio") == 0)
            TakeValue(record->Audio, sizeof record->Audio, value);
        else if (strcmp(key, "audio-result") == 0)
            record->AudioResult = uint32_t(strtoul(value, nullptr, 10));
        else if (strcmp(key, "pulse-server") == 0)
            TakeValue(record->PulseServer, sizeof record->PulseServer, value);
        else if (strcmp(key, "runtime-dir") == 0)
            TakeValue(record->RuntimeDir, sizeof record->RuntimeDir, value);
        else if (strcmp(key, "profile") == 0)
            TakeValue(record->Profile, sizeof record->Profile, value);
        else if (strncmp(key, "module-", 7) == 0 &&
                 record->ModuleCount < sizeof record->Modules / sizeof record->Modules[0]) {
            auto *m = &record->Modules[record->ModuleCount++];
            TakeValue(m->Name, sizeof m->Name, key + 7);
            m->State = strncmp(value, "loaded:", 7) == 0      ? ModuleLoaded
                       : strncmp(value, "available:", 10) == 0 ? ModuleAvailable
                                                               : ModuleMissing;
            const char *colon = strchr(value, ':');
            TakeValue(m->Path, sizeof m->Path, colon ? colon + 1 : "");
        } else if (strncmp(key, "searched-", 9) == 0) {
            for (uint32_t i = 0; i < record->ModuleCount; i++)
                if (strcmp(record->Modules[i].Name, key + 9) == 0)
                    TakeValue(record->Modules[i].Searched, sizeof record->Modules[i].Searched, value);
        }
    }
    fclose(f);
    if (record->ProcessId == 0)
        return 0;
    // A killed service leaves its record: only a live writer counts.
    int alive = kill(pid_t(record->ProcessId), 0) == 0 || errno == EPERM;
    if (!alive || ProcessStartTicks(record->ProcessId) != record->StartTicks) {
        *stale = 1;
        return 0;
    }
    return 1;
}
