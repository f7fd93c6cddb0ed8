// SPDX-License-Identifier: MIT
// Memory blocks on Linux whose addresses fit 32 bits, so they can stand in
// the fixed 32-bit fields of shared records. Blocks are read/write only: the
// execute flag is accepted and ignored, since nothing runs from them. Every
// block is recorded, so freeing anything else is refused, not a crash.
#include "platform/kernel/kernel.h"

#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

enum : uint32_t {
    MemoryBlockLimit = 1024,
    MemoryKnownFlags = MemoryRead | MemoryWrite | MemoryExecute | MemoryCommit | MemoryTiled,
};

struct MemoryBlock {
    uintptr_t Address;   // 0 when the record is free
    size_t SizeBytes;    // as mapped, whole pages
};

static pthread_mutex_t MemoryLock = PTHREAD_MUTEX_INITIALIZER;   // guards MemoryBlocks
static MemoryBlock MemoryBlocks[MemoryBlockLimit];

static int FitsIn32Bits(const void *address, size_t sizeBytes)
{
    return uintptr_t(address) + sizeBytes - 1 <= UINT32_MAX;
}

// Maps `sizeBytes` of zeroed read/write memory below 4 GiB, or MAP_FAILED.
static void *MapLow(size_t sizeBytes)
{
#if defined(__x86_64__)
    void *address = mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (address != MAP_FAILED && !FitsIn32Bits(address, sizeBytes)) {
        munmap(address, sizeBytes);
        return MAP_FAILED;
    }
    return address;
#else
    // No MAP_32BIT: try hints walking down from 4 GiB and keep a result
    // only when it really is low.
    for (uintptr_t hint = 0xF0000000u; hint >= 0x10000000u; hint -= 0x08000000u) {
        void *address = mmap(reinterpret_cast<void *>(hint), sizeBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (address == MAP_FAILED)
            continue;
        if (FitsIn32Bits(address, sizeBytes))
            return address;
        munmap(address, sizeBytes);
    }
    return MAP_FAILED;
#endif
}

HOST_API uint32_t MemoryAllocate(void **block, uint32_t sizeBytes, uint32_t flags)
{
    if (!block)
        return HostErrorInvalidParameter;
    *block = nullptr;
    if (sizeBytes == 0 || (flags & ~uint32_t(MemoryKnownFlags)) != 0)
        return HostErrorInvalidParameter;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = (size_t(sizeBytes) + page - 1) / page * page;

    pthread_mutex_lock(&MemoryLock);
    MemoryBlock *record = nullptr;
    for (MemoryBlock &candidate : MemoryBlocks)
        if (candidate.Address == 0) {
            record = &candidate;
            break;
        }
    void *address = record ? MapLow(size) : MAP_FAILED;
    if (address != MAP_FAILED) {
        record->Address = uintptr_t(address);
        record->SizeBytes = size;
    }
    pthread_mutex_unlock(&MemoryLock);
    if (address == MAP_FAILED)
        return HostErrorNotEnoughMemory;
    *block = address;
    return HostOk;
}

HOST_API uint32_t MemoryFree(void *block)
{
    if (!block)
        return HostErrorInvalidParameter;
    pthread_mutex_lock(&MemoryLock);
    uint32_t rc = HostErrorInvalidParameter;
    for (MemoryBlock &record : MemoryBlocks) {
        if (record.Address != uintptr_t(block))
            continue;
        munmap(block, record.SizeBytes);
        record = MemoryBlock{};
        rc = HostOk;
        break;
    }
    pthread_mutex_unlock(&MemoryLock);
    return rc;
}
