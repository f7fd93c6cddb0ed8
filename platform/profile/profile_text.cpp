// SPDX-License-Identifier: MIT
// Profile text: finding, editing and listing applications and keys in the
// bytes of a profile. Pure: (buffer, length) in, no system calls, so it is
// tested from tables and fuzzed. Reading and replacing the file is in
// profile_linux.cpp.
//
// The format, byte for byte:
// - Lines end at LF; one CR before the LF (or before the end of the text) is
//   not part of the line.
// - A line that starts with '[' and ends with ']' is an application header;
//   the name is everything between them.
// - Any other line with a '=' is a key line: the key is every byte before the
//   first '=', the value every byte after it. Nothing is trimmed, nothing is
//   a comment, and names compare exactly.
// - Other lines, and key lines before the first header, belong to no
//   application; edits keep them as they are.
// - An application may have several sections; its keys are those of all of
//   them in file order, and the first occurrence of a key wins. A write
//   replaces that first occurrence in place and drops the later ones; a new
//   key goes after the last non-empty line of the first section; a new
//   application goes at the end. New lines take the file's line ending
//   (CRLF when its first line has one).
// - A write that could not be read back the same is refused
//   (ProfileTextInvalid): a CR or LF in any name or value, a '=' in a key, a
//   key starting with '['.
#include "platform/profile/profile.h"

#include <cstring>

struct ProfileLine {
    uint32_t Start;       // first byte
    uint32_t ContentEnd;  // end of the content (before CR LF)
    uint32_t End;         // first byte of the next line
    uint32_t HasNewline;  // the line ends in LF
    uint32_t HasCr;       // a CR came before the end
};

enum ProfileLineKind { LineOther, LineHeader, LineKey };

static void ProfileLineAt(const char *text, uint32_t lengthBytes, uint32_t start, ProfileLine *line)
{
    const void *newline = memchr(text + start, '\n', lengthBytes - start);
    line->Start = start;
    line->HasNewline = newline != nullptr;
    line->ContentEnd = newline != nullptr ? uint32_t(static_cast<const char *>(newline) - text) : lengthBytes;
    line->End = newline != nullptr ? line->ContentEnd + 1 : lengthBytes;
    line->HasCr = line->ContentEnd > start && text[line->ContentEnd - 1] == '\r';
    if (line->HasCr)
        line->ContentEnd--;
}

// Kind of a line, with the name (header name or key) and for key lines the
// value located.
static ProfileLineKind ProfileLineClassify(const char *text, const ProfileLine *line, uint32_t *nameStart,
                                           uint32_t *nameLength, uint32_t *valueStart, uint32_t *valueLength)
{
    uint32_t length = line->ContentEnd - line->Start;
    const char *content = text + line->Start;
    if (length >= 2 && content[0] == '[' && content[length - 1] == ']') {
        *nameStart = line->Start + 1;
        *nameLength = length - 2;
        return LineHeader;
    }
    const void *equals = memchr(content, '=', length);
    if (equals == nullptr)
        return LineOther;
    uint32_t keyLength = uint32_t(static_cast<const char *>(equals) - content);
    *nameStart = line->Start;
    *nameLength = keyLength;
    *valueStart = line->Start + keyLength + 1;
    *valueLength = length - keyLength - 1;
    return LineKey;
}

static bool NameEquals(const char *text, uint32_t start, uint32_t length, const char *name)
{
    return strlen(name) == length && memcmp(text + start, name, length) == 0;
}

HOST_API uint32_t ProfileTextFind(const char *text, uint32_t lengthBytes, const char *application, const char *key,
                                  uint32_t *valueOffset, uint32_t *valueLengthBytes)
{
    if (application == nullptr || key == nullptr || (text == nullptr && lengthBytes > 0))
        return 0;
    bool inApplication = false;
    ProfileLine line;
    for (uint32_t at = 0; at < lengthBytes; at = line.End) {
        ProfileLineAt(text, lengthBytes, at, &line);
        uint32_t nameStart = 0, nameLength = 0, valueStart = 0, valueLength = 0;
        ProfileLineKind kind = ProfileLineClassify(text, &line, &nameStart, &nameLength, &valueStart, &valueLength);
        if (kind == LineHeader) {
            inApplication = NameEquals(text, nameStart, nameLength, application);
        } else if (kind == LineKey && inApplication && NameEquals(text, nameStart, nameLength, key)) {
            if (valueOffset != nullptr)
                *valueOffset = valueStart;
            if (valueLengthBytes != nullptr)
                *valueLengthBytes = valueLength;
            return 1;
        }
    }
    return 0;
}

// ---- Editing -------------------------------------------------------------------------

// The output of an edit; Overflow once anything did not fit.
struct TextSink {
    char *Buffer;
    uint32_t SizeBytes;
    uint32_t Used;
    bool Overflow;
};

static void SinkAppend(TextSink *sink, const char *bytes, size_t length)
{
    if (sink->Overflow || length == 0)
        return;
    if (uint64_t(sink->Used) + length > sink->SizeBytes) {
        sink->Overflow = true;
        return;
    }
    memcpy(sink->Buffer + sink->Used, bytes, length);
    sink->Used += uint32_t(length);
}

static void SinkAppendText(TextSink *sink, const char *text) { SinkAppend(sink, text, strlen(text)); }

static void SinkAppendKeyLine(TextSink *sink, const char *key, const char *value, const char *newline)
{
    SinkAppendText(sink, key);
    SinkAppend(sink, "=", 1);
    SinkAppendText(sink, value);
    SinkAppendText(sink, newline);
}

static bool HasLineBreak(const char *s) { return s != nullptr && strpbrk(s, "\r\n") != nullptr; }

HOST_API uint32_t ProfileTextEdit(const char *text, uint32_t lengthBytes, const char *application, const char *key,
                                  const char *value, char *out, uint32_t outSizeBytes)
{
    if (application == nullptr || HasLineBreak(application) || HasLineBreak(key) || HasLineBreak(value))
        return ProfileTextInvalid;
    if (key != nullptr && (strchr(key, '=') != nullptr || key[0] == '['))
        return ProfileTextInvalid;
    if (text == nullptr && lengthBytes > 0)
        return ProfileTextInvalid;
    if (out == nullptr && outSizeBytes > 0)
        return ProfileTextTooSmall;

    const char *newline = "\n";
    const void *firstNewline = lengthBytes > 0 ? memchr(text, '\n', lengthBytes) : nullptr;
    if (firstNewline != nullptr && firstNewline != text && static_cast<const char *>(firstNewline)[-1] == '\r')
        newline = "\r\n";

    // First pass: where the application's first section ends its content, and
    // whether the key exists.
    bool applicationFound = false, keyFound = false, inApplication = false, inFirstSection = false;
    uint32_t insertAt = 0;
    ProfileLine line;
    uint32_t nameStart, nameLength, valueStart, valueLength;
    for (uint32_t at = 0; at < lengthBytes; at = line.End) {
        ProfileLineAt(text, lengthBytes, at, &line);
        ProfileLineKind kind = ProfileLineClassify(text, &line, &nameStart, &nameLength, &valueStart, &valueLength);
        if (kind == LineHeader) {
            inApplication = NameEquals(text, nameStart, nameLength, application);
            inFirstSection = inApplication && !applicationFound;
            if (inFirstSection) {
                applicationFound = true;
                insertAt = line.End;
            }
            continue;
        }
        if (inFirstSection && line.ContentEnd > line.Start)
            insertAt = line.End;
        if (kind == LineKey && inApplication && key != nullptr && NameEquals(text, nameStart, nameLength, key))
            keyFound = true;
    }

    // Second pass: copy with the change.
    TextSink sink = {out, outSizeBytes, 0, false};
    bool keyWritten = false;
    inApplication = false;
    for (uint32_t at = 0; at < lengthBytes; at = line.End) {
        ProfileLineAt(text, lengthBytes, at, &line);
        ProfileLineKind kind = ProfileLineClassify(text, &line, &nameStart, &nameLength, &valueStart, &valueLength);
        if (kind == LineHeader)
            inApplication = NameEquals(text, nameStart, nameLength, application);
        bool drop = false;
        if (inApplication && key == nullptr) {
            drop = true;   // the whole application goes, header and all
        } else if (inApplication && kind == LineKey && NameEquals(text, nameStart, nameLength, key)) {
            drop = true;
            if (value != nullptr && !keyWritten) {
                SinkAppendKeyLine(&sink, key, value, line.HasNewline ? (line.HasCr ? "\r\n" : "\n") : "");
                keyWritten = true;
            }
        }
        if (!drop)
            SinkAppend(&sink, text + line.Start, line.End - line.Start);
        if (applicationFound && !keyFound && key != nullptr && value != nullptr && line.End == insertAt) {
            // A last line without LF is ended first; a CR it ends in already
            // counts as its line ending, so only the LF is added after it.
            if (!line.HasNewline)
                SinkAppendText(&sink, line.HasCr ? "\n" : newline);
            SinkAppendKeyLine(&sink, key, value, newline);
        }
    }
    if (!applicationFound && key != nullptr && value != nullptr) {
        if (lengthBytes > 0 && text[lengthBytes - 1] != '\n')
            SinkAppendText(&sink, text[lengthBytes - 1] == '\r' ? "\n" : newline);
        SinkAppend(&sink, "[", 1);
        SinkAppendText(&sink, application);
        SinkAppend(&sink, "]", 1);
        SinkAppendText(&sink, newline);
        SinkAppendKeyLine(&sink, key, value, newline);
    }
    return sink.Overflow ? ProfileTextTooSmall : sink.Used;
}

// ---- Listing -------------------------------------------------------------------------

// True when `name` (`length` bytes) is already one of the zero-terminated
// names in the first `used` bytes of `list`.
static bool ListHolds(const char *list, uint32_t used, const char *name, uint32_t length)
{
    uint32_t at = 0;
    while (at < used) {
        uint32_t entryLength = uint32_t(strnlen(list + at, used - at));
        if (entryLength == length && memcmp(list + at, name, length) == 0)
            return true;
        at += entryLength + 1;
    }
    return false;
}

HOST_API uint32_t ProfileTextList(const char *text, uint32_t lengthBytes, const char *application, char *out,
                                  uint32_t outSizeBytes)
{
    if (out == nullptr || outSizeBytes == 0)
        return 0;
    out[0] = 0;
    if (text == nullptr)
        lengthBytes = 0;
    uint32_t used = 0;
    bool inApplication = false;
    ProfileLine line;
    for (uint32_t at = 0; at < lengthBytes; at = line.End) {
        ProfileLineAt(text, lengthBytes, at, &line);
        uint32_t nameStart = 0, nameLength = 0, valueStart = 0, valueLength = 0;
        ProfileLineKind kind = ProfileLineClassify(text, &line, &nameStart, &nameLength, &valueStart, &valueLength);
        if (kind == LineHeader)
            inApplication = application != nullptr && NameEquals(text, nameStart, nameLength, application);
        bool wanted = application == nullptr ? kind == LineHeader : (kind == LineKey && inApplication);
        if (!wanted || ListHolds(out, used, text + nameStart, nameLength))
            continue;
        // The name, its zero and the list's final zero must fit.
        if (uint64_t(used) + nameLength + 2 > outSizeBytes)
            continue;   // left out whole; a shorter one after it may still fit
        memcpy(out + used, text + nameStart, nameLength);
        used += nameLength;
        out[used++] = 0;
    }
    out[used] = 0;
    return used;
}
