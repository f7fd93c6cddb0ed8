// SPDX-License-Identifier: MIT
// Entry splitting and profile path building, as pure functions over text, so
// that they can be tested from tables and fuzzed without a profile.
#include "config/format_entry.h"

#include <cstring>

#include "config/format_text.h"

// Copies the span [start, end) trimmed of spaces into `out`, cut to fit.
static void CopyField(const char *start, const char *end, char *out, uint32_t outSizeBytes)
{
    while (start < end && *start == ' ')
        start++;
    while (end > start && end[-1] == ' ')
        end--;
    // Bounded staging copy: fields are cut long before they could exceed it.
    char staging[EntryFieldBytes * 2];
    size_t length = size_t(end - start);
    if (length > sizeof staging - 1)
        length = sizeof staging - 1;
    memcpy(staging, start, length);
    staging[length] = 0;
    TextCopy(out, outSizeBytes, staging);
    TextTrimSpaces(out);
}

void SplitSoundEntry(const char *value, const char *keyText, SoundEntry *entry)
{
    const char *end = value + strlen(value);
    const char *first = TextFindChar(value, '#');
    const char *second = first ? TextFindChar(first + 1, '#') : nullptr;
    char volumeText[EntryVolumeTextBytes];

    if (!first) {
        CopyField(value, end, entry->FileName, EntryFieldBytes);
        CopyField(keyText, keyText + strlen(keyText), entry->Description, EntryFieldBytes);
        TextCopy(volumeText, sizeof volumeText, "70");
    } else if (!second) {
        CopyField(value, first, entry->FileName, EntryFieldBytes);
        CopyField(first + 1, end, entry->Description, EntryFieldBytes);
        TextCopy(volumeText, sizeof volumeText, "70");
    } else {
        CopyField(value, first, entry->FileName, EntryFieldBytes);
        CopyField(first + 1, second, entry->Description, EntryFieldBytes);
        CopyField(second + 1, end, volumeText, sizeof volumeText);
    }
    entry->EntryVolume = uint16_t(uint32_t(TextToInteger(volumeText)) & 0xFFFF);
}

void MultimediaBaseFromValue(const char *value, char *base)
{
    if (!value) {
        TextCopy(base, EntryFieldBytes, DefaultMultimediaBase);
        return;
    }
    // The ";" is looked for in the whole value, before the cut, so that a long
    // list of directories still gives its first one.
    const char *separator = TextFindChar(value, ';');
    size_t length = separator ? size_t(separator - value) : strlen(value);
    char staging[EntryFieldBytes * 2];
    if (length > sizeof staging - 1)
        length = sizeof staging - 1;
    memcpy(staging, value, length);
    staging[length] = 0;
    TextCopy(base, EntryFieldBytes, staging);
}

uint32_t BuildProfilePath(const char *base, char *path)
{
    size_t baseLength = strlen(base);
    if (baseLength + strlen(ProfileFileName) > EntryFieldBytes - 1) {
        path[0] = 0;
        return 0;
    }
    memcpy(path, base, baseLength);
    memcpy(path + baseLength, ProfileFileName, strlen(ProfileFileName) + 1);
    return 1;
}
