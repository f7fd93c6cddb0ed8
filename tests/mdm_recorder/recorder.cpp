// SPDX-License-Identifier: MIT
// A media control library for tests: it stands where libMDM.so stands and
// answers mciSendCommand like a waveform audio device whose results a test
// scripts, and appends one line per command to the file named by
// TOLV_MDM_LOG, with the decoded block and the result.
//
// TOLV_MDM_SCRIPT is a comma-separated list of KIND=VALUE entries; the
// entries of one kind are consumed in order by the next commands of that
// kind (default 0 = success, play time TOLV_MDM_PLAY_MS or 150 ms):
//   open=N close=N play=N stop=N set=N load=N   result of that command
//   playms=MS                                   how long that play lasts
//   lose=MS    MS into that play, another user takes the device: the
//              open's callback window gets 0x0501 with second parameter 1,
//              and the play returns once its device is stopped or closed
//              (or after 5 s)
//   notice=V@MS  MS into that play, post 0x0501 with second parameter V
//              and let the play go on
// A play also reads the element it was given while it lasts, as a device
// does, and logs "fault=element-closed" when the handle stops being valid
// under it.
#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"
#include "platform/window/window.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define RECORDER_API extern "C" __attribute__((visibility("default")))

namespace {

enum : uint32_t {
    RecorderBadDevice = 5001,   // a command for a device id that is not open
    RecorderMaxDevices = 8,
    RecorderMaxEntries = 64,
    RecorderDefaultPlayMs = 150,
    RecorderPollMs = 5,
    RecorderLostWaitMs = 5000,
};

struct ScriptEntry {
    char Kind[12];
    int64_t Value;
    int64_t AtMs;     // notice: when
    uint32_t Taken;
};

struct Device {
    uint32_t Id;        // 0 = free
    uint32_t Callback;
    uint32_t Element;
    uint32_t Playing;
    uint32_t StopAsked; // a stop or close arrived while playing
    uint32_t Closing;
};

std::mutex Lock;
// Never destroyed: a play may still wait on it when the process exits.
std::condition_variable &Changed = *new std::condition_variable;
std::string ScriptSeen;   // the script text parsed last
ScriptEntry Script[RecorderMaxEntries];
uint32_t ScriptCount;
Device Devices[RecorderMaxDevices];
uint32_t NextDeviceId = 1;

typedef uint32_t (*FormatProc)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
typedef uint32_t (*RewindProc)(uint32_t);
typedef uint32_t (*ReadProc)(uint32_t, int16_t *, uint32_t);
FormatProc ElementFormat;
RewindProc ElementRewind;
ReadProc ElementRead;

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Append(const char *line)
{
    const char *path = getenv("TOLV_MDM_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t length = strlen(line);
    if (write(fd, line, length) != ssize_t(length)) {
    }
    close(fd);
}

// Parses TOLV_MDM_SCRIPT afresh when its text differs from the last one.
// Caller holds Lock.
void ReadScript()
{
    const char *text = getenv("TOLV_MDM_SCRIPT");
    std::string now = text != nullptr ? text : "";
    if (now == ScriptSeen)
        return;
    ScriptSeen = now;
    ScriptCount = 0;
    size_t at = 0;
    while (at < now.size() && ScriptCount < RecorderMaxEntries) {
        size_t end = now.find(',', at);
        if (end == std::string::npos)
            end = now.size();
        std::string item = now.substr(at, end - at);
        at = end + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq >= sizeof(ScriptEntry::Kind))
            continue;
        ScriptEntry &e = Script[ScriptCount++];
        memset(&e, 0, sizeof e);
        memcpy(e.Kind, item.data(), eq);
        e.Value = strtoll(item.c_str() + eq + 1, nullptr, 0);
        size_t atSign = item.find('@');
        if (atSign != std::string::npos)
            e.AtMs = strtoll(item.c_str() + atSign + 1, nullptr, 10);
    }
}

// Takes the next untaken entry of `kind`: 1 and its fields, or 0.
uint32_t TakeEntry(const char *kind, int64_t *value, int64_t *atMs = nullptr)
{
    for (uint32_t i = 0; i < ScriptCount; i++)
        if (!Script[i].Taken && strcmp(Script[i].Kind, kind) == 0) {
            Script[i].Taken = 1;
            *value = Script[i].Value;
            if (atMs != nullptr)
                *atMs = Script[i].AtMs;
            return 1;
        }
    return 0;
}

uint32_t ScriptedResult(const char *kind)
{
    int64_t value = 0;
    TakeEntry(kind, &value);
    return uint32_t(value);
}

Device *DeviceOf(uint32_t id)
{
    for (Device &d : Devices)
        if (id != 0 && d.Id == id)
            return &d;
    return nullptr;
}

void ResolveElementReaders()
{
    if (ElementFormat != nullptr)
        return;
    char fail[260];
    uint32_t module = 0;
    if (ModuleLoad(fail, sizeof fail, "MMIO", &module) != HostOk)
        return;
    void *proc = nullptr;
    if (ModuleQueryProc(module, "MmioElementRewind", &proc) == HostOk)
        ElementRewind = reinterpret_cast<RewindProc>(proc);
    if (ModuleQueryProc(module, "MmioElementRead", &proc) == HostOk)
        ElementRead = reinterpret_cast<ReadProc>(proc);
    if (ModuleQueryProc(module, "MmioElementFormat", &proc) == HostOk)
        ElementFormat = reinterpret_cast<FormatProc>(proc);
}

uint32_t ElementValid(uint32_t handle)
{
    uint32_t rate = 0, channels = 0;
    uint64_t frames = 0;
    return ElementFormat != nullptr && ElementFormat(handle, &rate, &channels, &frames) == 0;
}

const char *CommandName(uint16_t command)
{
    switch (command) {
    case MciOpen: return "open";
    case MciClose: return "close";
    case MciPlay: return "play";
    case MciStop: return "stop";
    case MciSet: return "set";
    case MciLoad: return "load";
    default: return "other";
    }
}

// The raw bytes of a block that the protocol lists no field for must be 0;
// they are logged as their sum so that a stray byte shows.
uint32_t ByteSum(const void *block, size_t from, size_t to)
{
    uint32_t sum = 0;
    for (size_t i = from; i < to; i++)
        sum += static_cast<const uint8_t *>(block)[i];
    return sum;
}

// Plays on `device` until the scripted time is up, a stop or close comes,
// or another user takes it. Caller holds `lock`; it is released while waiting.
const char *Play(std::unique_lock<std::mutex> &lock, Device *device, char *faults, size_t faultsSize)
{
    int64_t playMs = RecorderDefaultPlayMs;
    const char *defaultMs = getenv("TOLV_MDM_PLAY_MS");
    if (defaultMs != nullptr)
        playMs = strtoll(defaultMs, nullptr, 10);
    int64_t value = 0, atMs = 0;
    if (TakeEntry("playms", &value))
        playMs = value;
    int64_t loseMs = -1, noticeMs = -1, noticeValue = 0;
    if (TakeEntry("lose", &value))
        loseMs = value;
    if (TakeEntry("notice", &value, &atMs)) {
        noticeValue = value;
        noticeMs = atMs;
    }
    uint32_t id = device->Id, element = device->Element, callback = device->Callback;
    device->Playing = 1;
    device->StopAsked = 0;
    if (ElementRewind != nullptr)
        ElementRewind(element);
    int64_t start = NowNs();
    const char *how = "end";
    uint32_t lost = 0;
    faults[0] = '\0';
    for (;;) {
        int64_t elapsedMs = (NowNs() - start) / 1000000;
        if (device->Id != id || device->StopAsked) {
            how = device->Closing ? (lost ? "lost-close" : "close") : (lost ? "lost-stop" : "stop");
            break;
        }
        if (noticeMs >= 0 && elapsedMs >= noticeMs) {
            noticeMs = -1;
            WindowPostMessage(callback, MciNotifyPassing, id, uint32_t(noticeValue));
        }
        if (loseMs >= 0 && elapsedMs >= loseMs) {
            loseMs = -1;
            lost = 1;
            WindowPostMessage(callback, MciNotifyPassing, id, MciLosingUse);
        }
        if (lost ? elapsedMs >= RecorderLostWaitMs : elapsedMs >= playMs)
            break;
        if (!lost && !ElementValid(element)) {
            snprintf(faults, faultsSize, " fault=element-closed");
            how = "fault";
            break;
        }
        int16_t samples[64 * 8];
        if (ElementRead != nullptr)
            ElementRead(element, samples, 64);
        Changed.wait_for(lock, std::chrono::milliseconds(RecorderPollMs));
    }
    if (device->Id == id)
        device->Playing = 0;
    Changed.notify_all();
    return how;
}

} // namespace

RECORDER_API uint32_t mciSendCommand(uint16_t deviceId, uint16_t command, uint32_t flags, void *params,
                                     uint16_t userParam)
{
    std::unique_lock<std::mutex> lock(Lock);
    ReadScript();
    ResolveElementReaders();
    char fields[256] = "";
    char tail[128] = "";
    uint32_t result = 0;
    int64_t startNs = NowNs();
    long tid = long(syscall(SYS_gettid));
    Device *device = DeviceOf(deviceId);
    const char *name = CommandName(command);

    if (params == nullptr) {
        result = RecorderBadDevice + 1;
        snprintf(fields, sizeof fields, " block=null");
    } else if (command == MciOpen) {
        MciOpenBlock *b = static_cast<MciOpenBlock *>(params);
        snprintf(fields, sizeof fields, " callback=%u blockdev=%u reserved=%u type=%u element=%u alias=%u valid=%u",
                 b->Callback, b->DeviceId, b->Reserved, b->DeviceType, b->Element, b->Alias, ElementValid(b->Element));
        result = ScriptedResult("open");
        Device *slot = nullptr;
        for (Device &d : Devices)
            if (d.Id == 0 && slot == nullptr)
                slot = &d;
        if (result == 0 && slot == nullptr)
            result = RecorderBadDevice + 2;
        if (result == 0) {
            memset(slot, 0, sizeof *slot);
            slot->Id = NextDeviceId++;
            if (NextDeviceId > 0xFFFF)
                NextDeviceId = 1;
            slot->Callback = b->Callback;
            slot->Element = b->Element;
            b->DeviceId = uint16_t(slot->Id);
            snprintf(tail, sizeof tail, " newdev=%u", slot->Id);
        }
    } else if (command == MciLoad) {
        MciLoadBlock *b = static_cast<MciLoadBlock *>(params);
        snprintf(fields, sizeof fields, " callback=%u element=%u valid=%u", b->Callback, b->Element,
                 ElementValid(b->Element));
        result = device == nullptr ? RecorderBadDevice : ScriptedResult("load");
        if (result == 0)
            device->Element = b->Element;
    } else if (command == MciSet) {
        MciSetBlock *b = static_cast<MciSetBlock *>(params);
        snprintf(fields, sizeof fields, " callback=%u channel=%u level=%u zero=%u", b->Callback, b->AudioChannel,
                 b->Level, ByteSum(b, 4, 12) + ByteSum(b, 20, 32));
        result = device == nullptr ? RecorderBadDevice : ScriptedResult("set");
    } else if (command == MciStop || command == MciClose) {
        MciGenericBlock *b = static_cast<MciGenericBlock *>(params);
        snprintf(fields, sizeof fields, " callback=%u", b->Callback);
        if (device == nullptr)
            result = RecorderBadDevice;
        else {
            result = ScriptedResult(name);
            if (device->Playing) {
                device->StopAsked = 1;
                device->Closing = command == MciClose;
                Changed.notify_all();
            }
            // With the wait flag the command returns once the play has ended.
            if (flags & MciWait)
                while (device->Id == deviceId && device->Playing)
                    Changed.wait(lock);
            if (command == MciClose)
                device->Id = 0;
        }
    } else if (command == MciPlay) {
        MciPlayBlock *b = static_cast<MciPlayBlock *>(params);
        snprintf(fields, sizeof fields, " callback=%u from=%u element=%u", b->Callback, b->From,
                 device != nullptr ? device->Element : 0);
        result = device == nullptr ? RecorderBadDevice : ScriptedResult("play");
        if (device != nullptr && device->Playing)
            result = RecorderBadDevice + 3;
        if (result == 0) {
            // The play is logged when it starts; how it ended follows on a line of its own.
            char line[512];
            snprintf(line, sizeof line, "cmd=play t=%lld tid=%ld dev=%u flags=0x%x user=%u%s result=0\n",
                     (long long)(startNs / 1000000), tid, deviceId, flags, userParam, fields);
            Append(line);
            char faults[64];
            const char *how = Play(lock, device, faults, sizeof faults);
            snprintf(line, sizeof line, "cmd=played t=%lld tid=%ld dev=%u how=%s%s\n",
                     (long long)(NowNs() / 1000000), tid, deviceId, how, faults);
            Append(line);
            return 0;
        }
    }
    char line[512];
    snprintf(line, sizeof line, "cmd=%s t=%lld tid=%ld dev=%u flags=0x%x user=%u%s result=%u%s\n", name,
             (long long)(startNs / 1000000), tid, deviceId, flags, userParam, fields, result, tail);
    Append(line);
    return result;
}
