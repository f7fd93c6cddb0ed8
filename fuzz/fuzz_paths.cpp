// SPDX-License-Identifier: MIT
// Fuzzes the pure path rewrite: the first byte picks the output buffer size
// and the second whether a drive root is given; the rest is the name. Beyond
// crashes it checks that a result fits its buffer, that no byte after the
// buffer is written, and that a mapped drive path never climbs above its root.
#include "platform/profile/files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    uint32_t outSize = uint32_t(data[0]) * 4;
    const char *root = (data[1] & 1) ? "/drive/root" : ((data[1] & 2) ? "/" : nullptr);
    std::string name(reinterpret_cast<const char *>(data + 2), size - 2);   // stops at a zero byte

    char area[1024 + 16];
    memset(area, 0x5A, sizeof area);
    uint32_t rc = PathRewrite(name.c_str(), root, area, outSize);
    for (size_t i = outSize; i < sizeof area; i++)
        if (area[i] != 0x5A)
            abort();
    char letter = PathDriveLetter(name.c_str());
    if (rc == HostOk) {
        size_t length = strnlen(area, outSize);
        if (length >= outSize)
            abort();
        if (letter != 0 && root != nullptr && root[1] != 0 &&
            (strncmp(area, root, strlen(root)) != 0 || (area[strlen(root)] != 0 && area[strlen(root)] != '/')))
            abort();
        if (strchr(area, '\\') != nullptr)
            abort();
    } else if (rc != HostErrorBufferOverflow && rc != HostErrorPathNotFound) {
        abort();
    } else if (outSize > 0 && area[0] != 0) {
        abort();
    }
    return 0;
}
