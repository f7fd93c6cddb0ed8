// SPDX-License-Identifier: MIT
// The multimedia file-I/O library, libMMIO.so, loaded by name "MMIO" at run
// time. mmioOpen opens a WAVE element over memory ("MEM ") or a file ("DOS ")
// and hands back a nonzero 32-bit handle; the MmioElement entries let the
// media control library read the element's format and frames.
#pragma once
#include <cstddef>
#include <cstdint>

#define MMIO_API extern "C" __attribute__((visibility("default")))

constexpr uint32_t FourCode(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

enum : uint32_t {
    MmioProcWave = FourCode('W', 'A', 'V', 'E'),      // 0x45564157
    MmioStorageMemory = FourCode('M', 'E', 'M', ' '), // 0x204D454D
    MmioStorageFile = FourCode('D', 'O', 'S', ' '),   // 0x20534F44
    MmioRead = 0x4,
    MmioDenyNone = 0x200,
    MmioTranslateData = 0x2,    // translation flags: deliver frames in host order
};

// The 80-byte information block handed to mmioOpen.
struct WaveOpenInfo {
    uint32_t Flags;             // 0
    uint32_t IoProc;            // 4: MmioProcWave
    uint32_t Reserved8[2];      // 8
    uint32_t BufferSizeBytes;   // 16: bytes of the memory image ("MEM ")
    uint32_t BufferAddress;     // 20: the memory image, an address that fits 32 bits
    uint32_t Reserved24[10];    // 24
    uint32_t Translate;         // 64: MmioTranslateData
    uint32_t StorageProc;       // 68: MmioStorageMemory or MmioStorageFile
    uint32_t Reserved72[2];     // 72
};
static_assert(sizeof(WaveOpenInfo) == 80, "WaveOpenInfo is 80 bytes");
static_assert(offsetof(WaveOpenInfo, IoProc) == 4 && offsetof(WaveOpenInfo, BufferSizeBytes) == 16 &&
                  offsetof(WaveOpenInfo, BufferAddress) == 20 && offsetof(WaveOpenInfo, Translate) == 64 &&
                  offsetof(WaveOpenInfo, StorageProc) == 68,
              "WaveOpenInfo offsets");

typedef uint32_t (*MmioOpenProc)(const char *fileName, WaveOpenInfo *info, uint32_t openFlags);
typedef uint32_t (*MmioCloseProc)(uint32_t handle, uint32_t flags);

// Opens an element: its handle, or 0 for anything that cannot be read as audio.
MMIO_API uint32_t mmioOpen(const char *fileName, WaveOpenInfo *info, uint32_t openFlags);
// Closes an element: 0, or a nonzero error for an unknown handle.
MMIO_API uint32_t mmioClose(uint32_t handle, uint32_t flags);

// For the media control library: the element's format (any pointer may be
// null). 0 on success, nonzero for an unknown handle.
MMIO_API uint32_t MmioElementFormat(uint32_t handle, uint32_t *rateHz, uint32_t *channels, uint64_t *frames);
// Rewinds the element to its first frame: 0 on success.
MMIO_API uint32_t MmioElementRewind(uint32_t handle);
// Reads up to `frames` frames of interleaved 16-bit samples from the current
// position; returns the number of frames read (0 at the end or on error).
MMIO_API uint32_t MmioElementRead(uint32_t handle, int16_t *samples, uint32_t frames);
