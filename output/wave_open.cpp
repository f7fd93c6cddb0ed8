// SPDX-License-Identifier: MIT
// Opening the wave file of an alarm code's entry as a file-I/O element: over
// a memory image read beforehand (small files of cache slots) or over the file
// on disk. Runs on the dispatcher thread only; takes no lock. Playing the
// element and the cache's bookkeeping of names live elsewhere.
#include "output/wave_open.h"

#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/playback.h"
#include "platform/profile/files.h"
#include "platform/kernel/kernel.h"
#include "platform/desktop/soundtheme.h"

#include <cstring>

enum : uint32_t {
    ThemePathBytes = 512,
    WaveMemoryFlags = MemoryRead | MemoryWrite | MemoryExecute | MemoryCommit | MemoryTiled,   // 0x57
    WaveFileOpenMode = FileAccessReadOnly | FileShareDenyNone | FileNoInherit,                  // 0xC0
};

// Empties the slot: the handle is closed before the image behind it is freed.
// The remembered name stays as it is. A cached wave may be the one on the
// device (the engine does not own it), so the device lets go of it first.
static void ReleaseWaveSlot(uint32_t *handle, void **memory)
{
    TakeWaveOffDevice(*handle);
    if (*handle != 0) {
        Local.MmioClose(*handle, 0);
        *handle = 0;
    }
    if (*memory) {
        MemoryFree(*memory);
        *memory = nullptr;
    }
}

static void FillWaveOpenInfo(WaveOpenInfo *info, uint32_t storage, const void *buffer, uint32_t sizeBytes)
{
    memset(info, 0, sizeof *info);
    info->IoProc = MmioProcWave;
    info->BufferSizeBytes = sizeBytes;
    info->BufferAddress = uint32_t(reinterpret_cast<uintptr_t>(buffer));   // the host places it below 4 GiB
    info->Translate = MmioTranslateData;
    info->StorageProc = storage;
}

// Reads the file into a new image and opens the element over it. 1 with the
// handle and image in the slot, or 0 with the slot empty.
static uint32_t OpenWaveFromMemory(const char *fileName, uint32_t sizeBytes, uint32_t *handle, void **memory)
{
    // A file of 0 bytes cannot be allocated for; it holds no sound either.
    if (MemoryAllocate(memory, sizeBytes, WaveMemoryFlags) != HostOk) {
        *memory = nullptr;
        return 0;
    }
    uint32_t file = 0, action = 0;
    if (FileOpen(fileName, &file, &action, 0, 0, FileOpenIfExists, WaveFileOpenMode, nullptr) == HostOk) {
        uint32_t bytesRead = 0;
        FileRead(file, *memory, sizeBytes, &bytesRead);   // the count read is what counts, not the result
        FileClose(file);
        if (bytesRead > sizeBytes)
            bytesRead = 0;
        WaveOpenInfo info;
        FillWaveOpenInfo(&info, MmioStorageMemory, *memory, bytesRead);
        *handle = Local.MmioOpen(nullptr, &info, WaveOpenFlags);
    }
    if (*handle == 0) {
        MemoryFree(*memory);
        *memory = nullptr;
        return 0;
    }
    return 1;
}

// Result rules:
//   0, nothing touched: "mmioOpen" or "mmioClose" unresolved (volume not written);
//   0, slot released: empty file name, allocation, file open or element open failed;
//   1, slot untouched: the slot holds an open wave whose name equals the entry's
//      ignoring case (only the volume is refreshed);
//   1, slot released: the file's information could not be queried (missing file);
//   1, slot filled: the element was opened and its name remembered.
// A `theme:ID` name is resolved through the sound theme named by the
// profile's "Theme" setting; a name that resolves to nothing answers as a
// missing file does.
// The volume (when given) is written as soon as the entry is read; the tune
// count (when given) is 0 from the release on.
uint32_t OpenAlarmWave(uint32_t alarmCode, uint32_t *handle, void **memory, char *rememberedName,
                       uint32_t *tuneCount, uint32_t memoryAllowed, uint16_t *volume)
{
    if (!Local.MmioOpen || !Local.MmioClose)
        return 0;

    char fileName[TextBufferBytes];
    ReadSoundEntry(alarmCode, fileName, volume);
    if (fileName[0] == 0) {
        ReleaseWaveSlot(handle, memory);
        return 0;
    }
    const char *noMemoryValue = nullptr;
    uint32_t noMemory = EnvironmentLookup("TOLVNOMEM", &noMemoryValue) == HostOk;

    // An unchanged entry touches no file. A slot that remembers the name but
    // holds no wave (an open that failed after an earlier success) is opened
    // again rather than reported as holding it.
    if (*handle != 0 && TextEqualNoCase(rememberedName, fileName))
        return 1;

    ReleaseWaveSlot(handle, memory);
    if (tuneCount)
        *tuneCount = 0;

    // A sound-theme name opens the file its theme gives; a name that resolves
    // to nothing is a file that does not exist. Either way the slot remembers
    // the entry's own text, so an unchanged entry resolves nothing again.
    const char *openName = fileName;
    char themePath[ThemePathBytes];
    if (const char *id = SoundThemeEntryId(fileName)) {
        char theme[TextBufferBytes];
        ReadSoundTheme(theme);
        if (SoundThemeResolve(theme, id, themePath, sizeof themePath) != HostOk)
            return 1;
        openName = themePath;
    }

    FileStatus status;
    if (PathQueryInfo(openName, FileInfoStandard, &status, sizeof status) != HostOk)
        return 1;

    if (!noMemory && memoryAllowed && status.FileSizeBytes < WaveMemoryLimitBytes) {
        if (!OpenWaveFromMemory(openName, status.FileSizeBytes, handle, memory))
            return 0;
    } else {
        WaveOpenInfo info;
        FillWaveOpenInfo(&info, MmioStorageFile, nullptr, 0);
        *handle = Local.MmioOpen(openName, &info, WaveOpenFlags);
        if (*handle == 0)
            return 0;
    }
    TextCopy(rememberedName, TextBufferBytes, fileName);
    return 1;
}
