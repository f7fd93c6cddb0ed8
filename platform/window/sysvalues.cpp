// SPDX-License-Identifier: MIT
// The window system's system values 6 and 13 to 18, read afresh at every query
// from <prefix>/system.ini:
//
//   [System]
//   AlarmsEnabled=1          value 6: 0 silences the window system's own tones
//   WarningFrequency=1200    value 13, Hz      WarningDuration=150   value 16, ms
//   NoteFrequency=880        value 14, Hz      NoteDuration=100      value 17, ms
//   ErrorFrequency=440       value 15, Hz      ErrorDuration=300     value 18, ms
//
// Section and key names ignore letter case; spaces around keys and values
// are dropped; the first occurrence of a key counts. A value that is absent,
// not a plain decimal number or out of range (frequencies 20-32767 Hz,
// durations 0-5000 ms, AlarmsEnabled 0 or 1) gives the default above. The
// file is read as an outside file: regular files only, opened without
// blocking, at most 64 KiB (a larger file is ignored as a whole).
#include "platform/kernel/seam.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint32_t { SystemFileCapBytes = 64 * 1024 };

struct SystemValueRule {
    uint32_t Index;
    const char *Key;
    int32_t Default, Minimum, Maximum;
};

static const SystemValueRule SystemValueRules[] = {
    {SystemValueAlarmsEnabled, "AlarmsEnabled", 1, 0, 1},
    {SystemValueWarningFrequency, "WarningFrequency", 1200, 20, 32767},
    {SystemValueNoteFrequency, "NoteFrequency", 880, 20, 32767},
    {SystemValueErrorFrequency, "ErrorFrequency", 440, 20, 32767},
    {SystemValueWarningDuration, "WarningDuration", 150, 0, 5000},
    {SystemValueNoteDuration, "NoteDuration", 100, 0, 5000},
    {SystemValueErrorDuration, "ErrorDuration", 300, 0, 5000},
};

static char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Truth value: text[0..length) equals `word` ignoring letter case.
static uint32_t EqualsFolded(const char *text, size_t length, const char *word)
{
    if (strlen(word) != length)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (FoldCase(text[i]) != FoldCase(word[i]))
            return 0;
    return 1;
}

static void Trim(const char **text, size_t *length)
{
    while (*length > 0 && (**text == ' ' || **text == '\t')) {
        (*text)++;
        (*length)--;
    }
    while (*length > 0 && ((*text)[*length - 1] == ' ' || (*text)[*length - 1] == '\t' || (*text)[*length - 1] == '\r'))
        (*length)--;
}

// A plain decimal number in [minimum, maximum]: truth value, `*value` set.
static uint32_t ParseNumber(const char *text, size_t length, int32_t minimum, int32_t maximum, int32_t *value)
{
    Trim(&text, &length);
    size_t i = 0;
    int negative = 0;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == length || length - i > 9)   // no digits, or more than any value here needs
        return 0;
    int64_t number = 0;
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        number = number * 10 + (text[i] - '0');
    }
    if (negative)
        number = -number;
    if (number < minimum || number > maximum)
        return 0;
    *value = int32_t(number);
    return 1;
}

// The value of `key` in section [System] of `text`, or the rule's default.
static int32_t FindValue(const char *text, size_t length, const SystemValueRule *rule)
{
    int inSystem = 0;
    size_t position = 0;
    while (position < length) {
        const char *line = text + position;
        const char *newline = static_cast<const char *>(memchr(line, '\n', length - position));
        size_t lineLength = newline ? size_t(newline - line) : length - position;
        position += lineLength + 1;
        Trim(&line, &lineLength);
        if (lineLength >= 2 && line[0] == '[' && line[lineLength - 1] == ']') {
            inSystem = EqualsFolded(line + 1, lineLength - 2, "System");
            continue;
        }
        const char *equals = static_cast<const char *>(memchr(line, '=', lineLength));
        if (!inSystem || !equals)
            continue;
        const char *key = line;
        size_t keyLength = size_t(equals - line);
        Trim(&key, &keyLength);
        if (!EqualsFolded(key, keyLength, rule->Key))
            continue;
        int32_t value;
        if (ParseNumber(equals + 1, lineLength - keyLength - 1 - size_t(key - line), rule->Minimum, rule->Maximum,
                        &value))
            return value;
        return rule->Default;   // the first occurrence counts, even when bad
    }
    return rule->Default;
}

// Reads <prefix>/system.ini into a new block (`*text`, to be freed): the
// length, or 0 (and no block) when it is missing, empty, not a regular file,
// too large or unreadable. Heap, not stack: callers may be on 48 KiB stacks.
static size_t ReadSystemFile(char **text)
{
    *text = nullptr;
    char path[4096];
    if (SessionPrefixDir(path, sizeof path - 16) != HostOk)
        return 0;
    strcat(path, "/system.ini");
    int fd = SeamOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0)
        return 0;
    struct stat st;
    size_t total = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= off_t(SystemFileCapBytes)) {
        size_t sizeBytes = size_t(st.st_size);
        char *buffer = static_cast<char *>(malloc(sizeBytes));
        while (buffer && total < sizeBytes) {
            ssize_t n = SeamRead(fd, buffer + total, sizeBytes - total);
            if (n < 0)
                total = 0;
            if (n <= 0)
                break;
            total += size_t(n);
        }
        if (total == 0)
            free(buffer);
        else
            *text = buffer;
    }
    close(fd);
    return total;
}

HOST_API int32_t WindowSystemValue(uint32_t window, uint32_t index)
{
    (void)window;
    const SystemValueRule *rule = nullptr;
    for (const SystemValueRule &r : SystemValueRules)
        if (r.Index == index)
            rule = &r;
    if (!rule)
        return 0;
    char *text;
    size_t length = ReadSystemFile(&text);
    int32_t value = FindValue(text, length, rule);
    free(text);
    return value;
}
