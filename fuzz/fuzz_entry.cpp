// SPDX-License-Identifier: MIT
// Fuzzes the sound entry split and the profile path built from MMBASE with
// arbitrary bytes, in single-byte and double-byte code pages: looks only for
// crashes, overflows and fields that break their bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/format_entry.h"
#include "config/format_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the code page; the rest is the value.
    static const char *CodeSets[] = {"UTF-8", "SHIFT_JIS", "GBK", "GB18030"};
    TextSetCodeSet(CodeSets[data[0] % 4]);
    char *value = static_cast<char *>(malloc(size));
    memcpy(value, data + 1, size - 1);
    value[size - 1] = 0;

    SoundEntry entry;
    SplitSoundEntry(value, "-2147483648", &entry);
    if (strlen(entry.FileName) > 259 || strlen(entry.Description) > 259)
        abort();
    if (entry.FileName[0] == ' ' || (entry.FileName[0] && entry.FileName[strlen(entry.FileName) - 1] == ' '))
        abort();

    char base[260], path[260];
    MultimediaBaseFromValue(value, base);
    if (strlen(base) > 259 || TextFindChar(base, ';'))
        abort();
    if (BuildProfilePath(base, path) && strlen(path) != strlen(base) + 9)
        abort();

    TextToInteger(value);
    char copy[17];
    TextCopy(copy, sizeof copy, value);
    TextTrimSpaces(value);
    free(value);
    return 0;
}
