// SPDX-License-Identifier: MIT
// Fuzzes the profile text: lookups, edits and listings over arbitrary bytes.
// The input is "APP\0KEY\0VALUE\0TEXT"; missing parts are taken as absent.
// Beyond crashes it checks the store's promise: after an edit the key reads
// back as written (or is gone), and editing again changes nothing.
#include "platform/profile/profile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Splits off the next zero-terminated part; null when the input ends first.
static const char *NextPart(const uint8_t *&data, size_t &size)
{
    const void *zero = memchr(data, 0, size);
    if (zero == nullptr)
        return nullptr;
    const char *part = reinterpret_cast<const char *>(data);
    size_t length = size_t(static_cast<const uint8_t *>(zero) - data) + 1;
    data += length;
    size -= length;
    return part;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const char *application = NextPart(data, size);
    const char *key = application ? NextPart(data, size) : nullptr;
    const char *value = key ? NextPart(data, size) : nullptr;
    // An empty value part means "delete" so both paths get fuzzed.
    if (value != nullptr && value[0] == 0 && size % 2 == 1)
        value = nullptr;
    std::vector<char> text(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    uint32_t length = uint32_t(text.size());

    uint32_t offset = 0, valueLength = 0;
    if (application && key && ProfileTextFind(text.data(), length, application, key, &offset, &valueLength)) {
        if (uint64_t(offset) + valueLength > length)
            abort();
    }
    char list[300];
    uint32_t listed = ProfileTextList(text.data(), length, application, list, sizeof list);
    if (listed >= sizeof list || list[listed] != 0)
        abort();

    size_t room = size_t(length) + 64 + (application ? strlen(application) : 0) + (key ? strlen(key) : 0) +
                  (value ? strlen(value) : 0);
    std::vector<char> edited(room);
    uint32_t n = ProfileTextEdit(text.data(), length, application, key, value, edited.data(), uint32_t(room));
    if (n == ProfileTextInvalid)
        return 0;
    if (n == ProfileTextTooSmall || n > room)
        abort();
    if (key != nullptr) {
        uint32_t found = ProfileTextFind(edited.data(), n, application, key, &offset, &valueLength);
        if (value != nullptr &&
            (!found || valueLength != strlen(value) || memcmp(edited.data() + offset, value, valueLength) != 0))
            abort();
        if (value == nullptr && found)
            abort();
    }
    std::vector<char> again(room);
    uint32_t m = ProfileTextEdit(edited.data(), n, application, key, value, again.data(), uint32_t(room));
    if (m != n || memcmp(again.data(), edited.data(), n) != 0)
        abort();
    // A buffer one byte short must be refused, never overrun.
    if (n > 0) {
        std::vector<char> tight(n - 1);
        if (ProfileTextEdit(text.data(), length, application, key, value, tight.data(), n - 1) != ProfileTextTooSmall)
            abort();
    }
    return 0;
}
