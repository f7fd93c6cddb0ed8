// SPDX-License-Identifier: MIT
// libFuzzer target for the file-I/O library: every input is a memory image
// opened as a "MEM " element of libMMIO.so, loaded from beside this program.
// The image ends at an inaccessible page, so a read past its end faults even
// where the sanitizer does not watch. Opened elements are read like a player
// reads them, rewound, read again and closed.
#include "platform/mmio/mmio.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

MmioOpenProc Open;
MmioCloseProc Close;
uint32_t (*Format)(uint32_t, uint32_t *, uint32_t *, uint64_t *);
uint32_t (*Rewind)(uint32_t);
uint32_t (*Read)(uint32_t, int16_t *, uint32_t);

// One mapping below 4 GiB for every input: data pages and a guard page.
const size_t MaxInputBytes = 1 << 20;
uint8_t *Map;
size_t DataBytes;

void *Entry(void *lib, const char *name)
{
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "fuzz_mmio: libMMIO.so lacks %s\n", name);
        abort();
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        abort();
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    void *lib = dlopen((dir + "/libMMIO.so").c_str(), RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "fuzz_mmio: %s\n", dlerror());
        abort();
    }
    Open = reinterpret_cast<MmioOpenProc>(Entry(lib, "mmioOpen"));
    Close = reinterpret_cast<MmioCloseProc>(Entry(lib, "mmioClose"));
    Format = reinterpret_cast<decltype(Format)>(Entry(lib, "MmioElementFormat"));
    Rewind = reinterpret_cast<decltype(Rewind)>(Entry(lib, "MmioElementRewind"));
    Read = reinterpret_cast<decltype(Read)>(Entry(lib, "MmioElementRead"));

    size_t page = size_t(sysconf(_SC_PAGESIZE));
    DataBytes = (MaxInputBytes + page - 1) / page * page;
    void *m = mmap(nullptr, DataBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED)
        abort();
    Map = static_cast<uint8_t *>(m);
    mprotect(Map + DataBytes, page, PROT_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MaxInputBytes)
        return 0;
    uint8_t *image = Map + DataBytes - size;
    memcpy(image, data, size);

    WaveOpenInfo info;
    memset(&info, 0, sizeof info);
    info.IoProc = MmioProcWave;
    info.BufferSizeBytes = uint32_t(size);
    info.BufferAddress = uint32_t(reinterpret_cast<uintptr_t>(image));
    info.Translate = MmioTranslateData;
    info.StorageProc = MmioStorageMemory;
    uint32_t h = Open(nullptr, &info, MmioRead | MmioDenyNone);
    if (h == 0)
        return 0;

    uint32_t rate = 0, channels = 0;
    uint64_t frames = 0;
    if (Format(h, &rate, &channels, &frames) != 0 || channels < 1 || channels > 8 || frames == 0)
        abort();   // an element the library handed out must describe itself
    int16_t period[8 * 512];
    uint64_t total = 0;
    uint32_t got;
    // Enough to run every decoder through several blocks without making one input slow.
    while (total < 200000 && (got = Read(h, period, 512)) > 0) {
        if (got > 512)
            abort();
        total += got;
    }
    if (Rewind(h) == 0)
        Read(h, period, 512);
    if (Close(h, 0) != 0 || Close(h, 0) == 0)
        abort();
    return 0;
}
