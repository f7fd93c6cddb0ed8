// SPDX-License-Identifier: MIT
// Previews of sounds not yet configured: see settings_preview.h.
#include "tools/settings/settings_preview.h"

#include "config/format_text.h"
#include "output/format_tune.h"
#include "platform/kernel/module.h"
#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"
#include "platform/profile/files.h"
#include "platform/speaker/speaker.h"
#include "tools/sound_check.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// One preview at a time. Guarded by PreviewLock: Thread, Running; the
// request fields are written before the thread starts and read only by it.
static pthread_mutex_t PreviewLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t PreviewThread;
static uint32_t PreviewThreadStarted;
static std::atomic<uint32_t> PreviewRunning;
static std::atomic<uint32_t> PreviewStop;
static std::atomic<uint32_t> PreviewDevice;   // the open device of a wave preview, 0 when none
static char PreviewPath[SoundPathBytes];      // a DOS or Linux path of the file
static char PreviewSection[260];
static uint32_t PreviewIsTune;
static uint32_t PreviewVolume;

static MciSendCommandProc SendCommand;
static MmioOpenProc OpenElement;
static MmioCloseProc CloseElement;

// Loads the two libraries as the service does. 1, or 0 with the reason.
static uint32_t LoadMediaLibraries(char *reason)
{
    if (SendCommand && OpenElement && CloseElement)
        return 1;
    char failName[260] = "";
    uint32_t mdm = 0, mmio = 0;
    void *send = nullptr, *open = nullptr, *close = nullptr;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != HostOk ||
        ModuleQueryProc(mdm, "mciSendCommand", &send) != HostOk) {
        snprintf(reason, PreviewReasonBytes, "the media control library (%s) cannot be loaded", failName);
        return 0;
    }
    if (ModuleLoad(failName, sizeof failName, "MMIO", &mmio) != HostOk ||
        ModuleQueryProc(mmio, "mmioOpen", &open) != HostOk || ModuleQueryProc(mmio, "mmioClose", &close) != HostOk) {
        snprintf(reason, PreviewReasonBytes, "the file-I/O library (%s) cannot be loaded", failName);
        return 0;
    }
    SendCommand = reinterpret_cast<MciSendCommandProc>(send);
    OpenElement = reinterpret_cast<MmioOpenProc>(open);
    CloseElement = reinterpret_cast<MmioCloseProc>(close);
    return 1;
}

static void PlayTunePreview(void)
{
    FILE *file = FileOpenTextStream(PreviewPath, TuneFileCapBytes);
    if (!file)
        return;
    TuneSection section;
    TuneParse(TuneReadStreamLine, file, PreviewSection, &section, nullptr);
    fclose(file);
    uint16_t factor = TuneLengthFactor(section.Tempo);
    for (uint32_t i = 0; i < section.NoteCount && !PreviewStop.load(); i++) {
        TuneSound sound;
        if (!TunePlanSound(section.Notes[i], factor, &sound))
            continue;
        SpeakerBeep(sound.FrequencyHz, sound.DurationMs);
        SpeakerBeep(SpeakerSilenceHz, sound.GapMs);
    }
}

static void PlayWavePreview(void)
{
    WaveOpenInfo info = {};
    info.IoProc = MmioProcWave;
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageFile;
    uint32_t element = OpenElement(PreviewPath, &info, MmioRead | MmioDenyNone);
    if (element == 0)
        return;
    MciOpenBlock open = {0, 0, 0, MciDeviceTypeWaveAudio, element, 0};
    if (SendCommand(0, MciOpen, MciOpenTypeId | MciOpenMmioHandle | MciOpenShareable | MciReadOnly | MciWait, &open,
                    0) == MdmOk) {
        MciSetBlock set = {};
        set.Level = PreviewVolume;
        SendCommand(open.DeviceId, MciSet, MciSetAudio | MciSetVolume | MciWait, &set, 0);
        PreviewDevice.store(open.DeviceId);
        if (!PreviewStop.load()) {
            MciPlayBlock play = {0, 0};
            SendCommand(open.DeviceId, MciPlay, MciFrom | MciWait, &play, 0);
        }
        PreviewDevice.store(0);
        MciGenericBlock close = {0};
        SendCommand(open.DeviceId, MciClose, MciWait, &close, 0);
    }
    CloseElement(element, 0);
}

static void *PreviewMain(void *)
{
    if (PreviewIsTune)
        PlayTunePreview();
    else
        PlayWavePreview();
    PreviewRunning.store(0);
    return nullptr;
}

// Ends the preview in progress and waits for its thread. With PreviewLock held.
static void StopPreviewLocked(void)
{
    if (!PreviewThreadStarted)
        return;
    PreviewStop.store(1);
    uint32_t device = PreviewDevice.load();
    if (device) {
        MciGenericBlock stop = {0};
        SendCommand(uint16_t(device), MciStop, MciWait, &stop, 0);
    }
    SpeakerInterrupt();
    pthread_join(PreviewThread, nullptr);
    SpeakerResume();
    PreviewThreadStarted = 0;
}

uint32_t PreviewStart(const char *fileName, uint32_t volume, char *reason)
{
    SoundCheck check;
    if (!CheckSoundName(fileName, &check)) {
        snprintf(reason, PreviewReasonBytes, "%s", check.Detail);
        return 0;
    }
    if (!check.OpensAsTune && !LoadMediaLibraries(reason))
        return 0;
    pthread_mutex_lock(&PreviewLock);
    StopPreviewLocked();
    PreviewIsTune = check.OpensAsTune;
    if (PreviewIsTune) {
        char path[260];
        TuneSplitName(fileName, path, PreviewSection);
        TextCopy(PreviewPath, sizeof PreviewPath, path);
    } else
        TextCopy(PreviewPath, sizeof PreviewPath, check.Resolved);
    PreviewVolume = volume > 100 ? 100 : volume;
    PreviewStop.store(0);
    PreviewRunning.store(1);
    uint32_t started = pthread_create(&PreviewThread, nullptr, PreviewMain, nullptr) == 0;
    PreviewThreadStarted = started;
    if (!started) {
        PreviewRunning.store(0);
        snprintf(reason, PreviewReasonBytes, "no thread could be started for the preview");
    }
    pthread_mutex_unlock(&PreviewLock);
    return started;
}

uint32_t PreviewPlaying(void) { return PreviewRunning.load(); }
