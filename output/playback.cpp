// SPDX-License-Identifier: MIT
// The wave playback engine: hands a wave to the waveform audio device,
// plays it to its end on the player thread and closes the device after it.
// Without the media control library every play path declines at once.
#include "output/playback.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "platform/kernel/module.h"
#include "platform/speaker/speaker.h"
#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/wave_open.h"
#include "platform/kernel/kernel.h"
#include "platform/mdm/mdm.h"
#include "record/handoff.h"
#include "record/state.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// How long the stop at the service's end waits for the player before it
// sends its stop again.
enum : int32_t { StopRetryMs = 20 };

static uint32_t Send(uint32_t deviceId, uint16_t command, uint32_t flags, void *block)
{
    return Local.SendCommand(uint16_t(deviceId & 0xFFFF), command, flags, block, 0);
}

static void *MemoryOf(uint32_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }
static uint32_t AddressOf(void *memory) { return uint32_t(reinterpret_cast<uintptr_t>(memory)); }

// Closes and frees the current wave when the engine owns it.
static void ReleaseOwnedCurrentWave(void)
{
    if (Shared->CurrentWaveOwned && Shared->CurrentWaveHandle != 0)
        Local.MmioClose(Shared->CurrentWaveHandle, 0);
    if (Shared->CurrentWaveOwned && Shared->CurrentWaveMemory != 0)
        MemoryFree(MemoryOf(Shared->CurrentWaveMemory));
}

// The order every taker of the device keeps: the play in progress is
// stopped under DeviceMutex (only while `onlyHandle` is on the device, when
// nonzero), then PlaybackMutex is awaited, which the player holds while it
// plays. Returns that lock's result (HostOk, or HostErrorTimeout after
// `timeoutMs`).
static uint32_t StopThenTakePlayback(uint32_t onlyHandle, int32_t timeoutMs)
{
    MutexLock(Shared->DeviceMutex, -1);
    if (Shared->DeviceId != 0 && (onlyHandle == 0 || Shared->CurrentWaveHandle == onlyHandle)) {
        MciGenericBlock stop = {0};
        Send(Shared->DeviceId, MciStop, MciWait, &stop);
    }
    MutexUnlock(Shared->DeviceMutex);
    return MutexLock(Shared->PlaybackMutex, timeoutMs);
}

uint32_t CloseWaveDevice(void)
{
    if (Local.SendCommand == nullptr || Local.MmioClose == nullptr)
        return 0;
    uint32_t result = 0;
    MutexLock(Shared->DeviceMutex, -1);
    if (Shared->DeviceId != 0) {
        MciGenericBlock block = {0};
        result = Send(Shared->DeviceId, MciClose, MciWait, &block);
        Shared->DeviceId = 0;
    }
    ReleaseOwnedCurrentWave();
    Shared->CurrentWaveOwned = 0;
    Shared->CurrentWaveHandle = 0;
    Shared->CurrentWaveMemory = 0;
    MutexUnlock(Shared->DeviceMutex);
    return result;
}

uint32_t LoadWaveOnDevice(uint32_t handle, void *memory, uint32_t owned, uint16_t volume, uint32_t wakePlayer)
{
    uint32_t result = 0;
    StopThenTakePlayback(0, -1);
    if (wakePlayer) {
        Shared->PlayerRunning = 1;
        EventPost(Shared->PlayerEvent);
    }
    ReleaseOwnedCurrentWave();
    Shared->CurrentWaveOwned = owned;
    Shared->CurrentWaveHandle = handle;
    Shared->CurrentWaveMemory = AddressOf(memory);
    if (Shared->DeviceId != 0) {
        MciLoadBlock load = {0, handle};
        result = Send(Shared->DeviceId, MciLoad, MciLoadMmioHandle | MciReadOnly | MciWait, &load);
        if (result != 0)
            CloseWaveDevice();
    } else {
        MciOpenBlock open = {Shared->NotifyWindow, 0, 0, MciDeviceTypeWaveAudio, handle, 0};
        result = Send(0, MciOpen, MciOpenTypeId | MciOpenShareable | MciOpenMmioHandle | MciReadOnly | MciWait,
                      &open);
        Shared->DeviceId = open.DeviceId;
    }
    if (result != 0) {
        uint32_t none = 0;
        if (Shared->FirstPlayError.compare_exchange_strong(none, result))
            WritePlayError(result);
    } else {
        MciSetBlock set = {};
        set.Level = Local.ApplyVolumeToAll ? Local.MasterVolume : volume;
        result = Send(Shared->DeviceId, MciSet, MciSetAudio | MciSetVolume | MciWait, &set);
        if (result != 0)
            CloseWaveDevice();
    }
    EndPlayerWakeAhead();
    MutexUnlock(Shared->PlaybackMutex);
    return result;
}

// The player of a preloaded wave is woken before the alarm's answer, as
// soon as the dispatcher knows that the code plays one: its wake-up, which
// on an idle processor takes longer than the load, then passes while the
// dispatcher names the raiser, answers and loads the wave, and it looks
// for the load's end instead of being woken after it. LoadPending is 1
// from that early wake until the request's load is done or the request is
// over; a player that stops looking first takes PlaybackMutex, which the
// load holds, or finds no device and waits for the load's own post.
enum : int64_t { PlayerLookNs = 200000 };
static std::atomic<uint32_t> LoadPending;

static uint32_t LoadNotPending(const void *) { return LoadPending.load(std::memory_order_acquire) == 0; }

uint32_t WakePlayerAhead(uint32_t alarmCode)
{
    if (alarmCode < CacheFirstCode || alarmCode >= CacheFirstCode + CacheSlotCount || Local.SoundsEnabled == 0 ||
        Local.SendCommand == nullptr)
        return 0;
    const SoundCacheSlot *slot = &Local.Cache[alarmCode - CacheFirstCode];
    if (slot->WaveHandle == 0 || slot->NoteCount != 0)
        return 0;
    LoadPending.store(1, std::memory_order_release);
    EventPost(Shared->PlayerEvent);
    return 1;
}

void EndPlayerWakeAhead(void) { LoadPending.store(0, std::memory_order_release); }

// The program the alarm being served sounds for.
struct SoundSource {
    uint32_t ProcessId;   // 0: none (the sound is TOLV's own)
    uint32_t Bell;        // raised by an X bell of the shell's bridge
    char Application[128], Binary[128];
};

static SoundSource CurrentSource;   // dispatcher thread

void TakeAlarmSource(void)
{
    SoundSource *source = &CurrentSource;
    static SoundSource own;   // this process, named once: X bells come by the thousand
    uint32_t raiser = ServingRequestProcessId(), self = 0;
    ProcessId(&self);
    uint32_t bell = raiser != 0 && raiser == self && DesktopBellRaising();
    if (raiser != 0 && raiser == self && own.ProcessId == self) {
        *source = own;
        source->Bell = bell;
        return;
    }
    source->Bell = bell;
    source->ProcessId = 0;
    if (DesktopDescribeProcess(raiser, source->Application, sizeof source->Application, source->Binary,
                               sizeof source->Binary) == HostOk)
        source->ProcessId = raiser;
    if (raiser != 0 && raiser == self && source->ProcessId == self)
        own = *source;
}

void TellSpeakerSource(uint32_t alarmCode)
{
    char eventId[NumberBufferBytes + 8] = "alarm-";
    if (CurrentSource.Bell)
        TextCopy(eventId, sizeof eventId, DesktopBellEventId(alarmCode));
    else
        TextFromInteger(int32_t(alarmCode), eventId + 6);
    if (CurrentSource.ProcessId != 0)
        SpeakerSetSource(CurrentSource.Application, CurrentSource.ProcessId, CurrentSource.Binary, eventId);
    else
        SpeakerSetSource(nullptr, 0, nullptr, eventId);
}

// Tells the media library which program the next open or load plays for.
static void TellSoundSource(const SoundSource *source)
{
    static MdmSetEventSourceProc setSource;
    static uint32_t looked;
    if (!looked) {
        void *proc = nullptr;
        if (Local.MdmModule != 0 && ModuleQueryProc(Local.MdmModule, "MdmSetEventSource", &proc) == HostOk)
            setSource = reinterpret_cast<MdmSetEventSourceProc>(proc);
        looked = 1;
    }
    if (setSource == nullptr)
        return;
    if (source->ProcessId != 0)
        setSource(source->Application, source->ProcessId, source->Binary);
    else
        setSource(nullptr, 0, nullptr);
}

uint32_t PlayAlarmWave(uint32_t alarmCode)
{
    if (Local.SoundsEnabled == 0 || !DesktopEventSoundsEnabled() || Local.SendCommand == nullptr ||
        Local.MmioClose == nullptr)
        return 0;
    uint32_t handle = 0, owned = 0;
    void *memory = nullptr;
    uint16_t volume = 0;
    const char *slotDescription = nullptr;
    char remembered[TextBufferBytes] = "";
    const char *entryName = remembered;
    if (alarmCode >= CacheFirstCode && alarmCode < CacheFirstCode + CacheSlotCount) {
        SoundCacheSlot *slot = &Local.Cache[alarmCode - CacheFirstCode];
        handle = slot->WaveHandle;
        memory = slot->WaveMemory;
        volume = slot->WaveVolume;
        slotDescription = slot->Description;
        entryName = slot->FileName;
    } else {
        if (OpenAlarmWave(alarmCode, &handle, &memory, remembered, nullptr, 0, &volume) == 0)
            return 0;
        owned = 1;
    }
    if (handle == 0)
        return 0;
    // The hook stops waiting here, before any device work.
    Shared->RequestHandled = 1;
    PostAnswer();
    TellSoundSource(&CurrentSource);
    // A sound server is told what the sound is: the sound-naming id of a
    // theme: entry or an X bell, else an event of its own per code.
    if (Local.SetEventProperties != nullptr) {
        char eventId[SoundThemeIdBytes + 8] = "alarm-", description[TextBufferBytes];
        const char *themeId = SoundThemeEntryId(entryName);
        if (themeId != nullptr && SoundThemeIsValidId(themeId))
            TextCopy(eventId, sizeof eventId, themeId);
        else if (CurrentSource.Bell)
            TextCopy(eventId, sizeof eventId, DesktopBellEventId(alarmCode));
        else
            TextFromInteger(int32_t(alarmCode), eventId + 6);
        // A preloaded code read its description when its slot was loaded.
        if (slotDescription)
            TextCopy(description, TextBufferBytes, slotDescription);
        else
            ReadSoundDescription(alarmCode, description);
        Local.SetEventProperties(eventId, description);
    }
    return LoadWaveOnDevice(handle, memory, owned, volume, 1) == 0;
}

void PlayerThread(void)
{
    ThreadSetPriority(PriorityClassTimeCritical, 10);
    // PlayAlarmWave sets PlayerRunning back to 1 at each wave, so the
    // service's own stop request is tested beside it.
    while (Shared->PlayerRunning != 0 && !ServiceStopRequested()) {
        EventWait(Shared->PlayerEvent, -1);
        EventReset(Shared->PlayerEvent);
        if (Shared->PlayerRunning == 0 || ServiceStopRequested())
            break;
        ThreadLookFor(LoadNotPending, nullptr, PlayerLookNs);
        MutexLock(Shared->PlaybackMutex, -1);
        // A wave loaded while the service stops is closed, not played. No
        // device: the load this wake-up was for failed, and its wave stays
        // current until the next one.
        if (Shared->DeviceId != 0) {
            if (Local.SendCommand != nullptr && !ServiceStopRequested()) {
                MciPlayBlock play = {0, 0};
                Send(Shared->DeviceId, MciPlay, MciFrom | MciWait, &play);
            }
            CloseWaveDevice();
        }
        MutexUnlock(Shared->PlaybackMutex);
    }
    ThreadEnd(0);
}

void StopWaveDevice(void)
{
    if (Local.SendCommand == nullptr || Local.MmioClose == nullptr)
        return;
    // The stop is sent again until PlaybackMutex is ours: a play that the
    // player began just after a stop (the stop found the device idle) is
    // ended by the next one, and a player that sees the stop request
    // begins none. Only a wait that timed out is tried again.
    uint32_t rc;
    do
        rc = StopThenTakePlayback(0, StopRetryMs);
    while (rc == HostErrorTimeout);
    CloseWaveDevice();
    if (rc == HostOk)
        MutexUnlock(Shared->PlaybackMutex);
}

void TakeWaveOffDevice(uint32_t handle)
{
    // Whatever the library kept of it goes with it.
    if (handle != 0 && Local.ForgetElement != nullptr)
        Local.ForgetElement(handle);
    if (handle == 0 || Local.SendCommand == nullptr || Local.MmioClose == nullptr ||
        Shared->CurrentWaveHandle != handle)
        return;
    StopThenTakePlayback(handle, -1);
    if (Shared->CurrentWaveHandle == handle)
        CloseWaveDevice();
    MutexUnlock(Shared->PlaybackMutex);
}
