// SPDX-License-Identifier: MIT
// Sound themes, the pure part: index.theme text, locale variants and the
// candidate files of a lookup in search order. (buffer, length) in, no
// system calls, so it is tested from tables and fuzzed. Reading the index
// files and probing the candidates is in soundtheme_linux.cpp.
#include "platform/desktop/soundtheme.h"

#include <cstring>

enum : uint32_t { IndexListedMax = 16, ExtensionCount = 3 };

static const char *const Extensions[ExtensionCount] = {".oga", ".ogg", ".wav"};

static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
static bool IsListSeparator(char c) { return c == ',' || c == ';' || IsBlank(c); }

HOST_API const char *SoundThemeEntryId(const char *fileName)
{
    if (fileName == nullptr)
        return nullptr;
    const char *prefix = SoundThemePrefix;
    for (uint32_t i = 0; prefix[i]; i++) {
        char c = fileName[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
        if (c != prefix[i])
            return nullptr;
    }
    return fileName + strlen(prefix);
}

HOST_API uint32_t SoundThemeIsSafeName(const char *name, uint32_t sizeBytes)
{
    if (name == nullptr || name[0] == 0)
        return 0;
    uint32_t n = 0;
    for (; name[n]; n++) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (n + 1 >= sizeBytes || c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ',' || c == ' ')
            return 0;
    }
    return !(strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

// ---- index.theme ------------------------------------------------------------------------------

struct IndexLine {
    const char *Text;   // content without blanks at either end
    uint32_t Length;
};

// The line starting at `*offset` (LF or the end stops it; a CR before the LF
// is dropped), trimmed of blanks; advances `*offset` past it. 0 at the end.
static uint32_t NextIndexLine(const char *text, uint32_t lengthBytes, uint32_t *offset, IndexLine *line)
{
    if (*offset >= lengthBytes)
        return 0;
    uint32_t start = *offset;
    const void *newline = memchr(text + start, '\n', lengthBytes - start);
    uint32_t end = newline ? uint32_t(static_cast<const char *>(newline) - text) : lengthBytes;
    *offset = newline ? end + 1 : lengthBytes;
    while (end > start && (IsBlank(text[end - 1]) || text[end - 1] == '\r'))
        end--;
    while (start < end && IsBlank(text[start]))
        start++;
    line->Text = text + start;
    line->Length = end - start;
    return 1;
}

static bool LineIsGroup(const IndexLine *line)
{
    return line->Length >= 2 && line->Text[0] == '[' && line->Text[line->Length - 1] == ']';
}

static bool GroupIs(const IndexLine *line, const char *name)
{
    size_t n = strlen(name);
    return line->Length == n + 2 && memcmp(line->Text + 1, name, n) == 0;
}

// Splits a key line: 1 with `value` located when the key (blanks around '='
// ignored) is exactly `key`.
static bool KeyIs(const IndexLine *line, const char *key, IndexLine *value)
{
    const void *equals = memchr(line->Text, '=', line->Length);
    if (equals == nullptr || line->Text[0] == '#')
        return false;
    uint32_t keyLength = uint32_t(static_cast<const char *>(equals) - line->Text);
    uint32_t valueStart = keyLength + 1;
    while (keyLength > 0 && IsBlank(line->Text[keyLength - 1]))
        keyLength--;
    if (keyLength != strlen(key) || memcmp(line->Text, key, keyLength) != 0)
        return false;
    while (valueStart < line->Length && IsBlank(line->Text[valueStart]))
        valueStart++;
    value->Text = line->Text + valueStart;
    value->Length = line->Length - valueStart;
    return true;
}

// Appends the safe, new names of a list value to `names` (at most `max`).
static void SplitList(const IndexLine *value, char (*names)[SoundThemeNameBytes], uint32_t *count, uint32_t max)
{
    uint32_t i = 0;
    while (i < value->Length) {
        while (i < value->Length && IsListSeparator(value->Text[i]))
            i++;
        uint32_t start = i;
        while (i < value->Length && !IsListSeparator(value->Text[i]))
            i++;
        uint32_t length = i - start;
        if (length == 0 || length >= SoundThemeNameBytes || *count >= max)
            continue;
        char name[SoundThemeNameBytes];
        memcpy(name, value->Text + start, length);
        name[length] = 0;
        if (!SoundThemeIsSafeName(name, SoundThemeNameBytes))
            continue;
        bool seen = false;
        for (uint32_t k = 0; k < *count; k++)
            seen = seen || strcmp(names[k], name) == 0;
        if (!seen)
            memcpy(names[(*count)++], name, length + 1);
    }
}

// Truth value: the group of directory `name` names a stereo output profile
// (or none, which means stereo). The first group of that name counts, and
// in it the first OutputProfile.
static bool DirectoryIsStereo(const char *text, uint32_t lengthBytes, const char *name)
{
    uint32_t offset = 0;
    IndexLine line, value;
    bool inGroup = false;
    while (NextIndexLine(text, lengthBytes, &offset, &line)) {
        if (LineIsGroup(&line)) {
            if (inGroup)
                return true;
            inGroup = GroupIs(&line, name);
            continue;
        }
        if (inGroup && KeyIs(&line, "OutputProfile", &value))
            return value.Length == 6 && memcmp(value.Text, "stereo", 6) == 0;
    }
    return true;
}

HOST_API uint32_t SoundThemeParseIndex(const char *text, uint32_t lengthBytes, SoundThemeIndex *index)
{
    memset(index, 0, sizeof *index);
    if (text == nullptr)
        return HostErrorInvalidParameter;
    char listed[IndexListedMax][SoundThemeNameBytes];
    uint32_t listedCount = 0;
    bool found = false, inTheme = false, haveInherits = false, haveDirectories = false;
    uint32_t offset = 0;
    IndexLine line, value;
    while (NextIndexLine(text, lengthBytes, &offset, &line)) {
        if (line.Length == 0 || line.Text[0] == '#')
            continue;
        if (LineIsGroup(&line)) {
            // Only the first [Sound Theme] group counts.
            inTheme = !found && GroupIs(&line, "Sound Theme");
            found = found || inTheme;
            continue;
        }
        if (!inTheme)
            continue;
        if (!haveInherits && KeyIs(&line, "Inherits", &value)) {
            haveInherits = true;
            SplitList(&value, index->Parents, &index->ParentCount, SoundThemeListCount);
        } else if (!haveDirectories && KeyIs(&line, "Directories", &value)) {
            haveDirectories = true;
            SplitList(&value, listed, &listedCount, IndexListedMax);
        }
    }
    if (!found)
        return HostErrorInvalidParameter;
    for (uint32_t i = 0; i < listedCount && index->DirectoryCount < SoundThemeListCount; i++)
        if (DirectoryIsStereo(text, lengthBytes, listed[i]))
            memcpy(index->Directories[index->DirectoryCount++], listed[i], strlen(listed[i]) + 1);
    return HostOk;
}

// ---- Locales ----------------------------------------------------------------------------------

static void AddVariant(char variants[SoundThemeLocaleCount][SoundThemeNameBytes], uint32_t *count, const char *text,
                       uint32_t length)
{
    if (length == 0 || length >= SoundThemeNameBytes || *count >= SoundThemeLocaleCount)
        return;
    char name[SoundThemeNameBytes];
    memcpy(name, text, length);
    name[length] = 0;
    if (!SoundThemeIsSafeName(name, SoundThemeNameBytes))
        return;
    for (uint32_t k = 0; k < *count; k++)
        if (strcmp(variants[k], name) == 0)
            return;
    memcpy(variants[(*count)++], name, length + 1);
}

HOST_API uint32_t SoundThemeLocaleVariants(const char *locale, char variants[SoundThemeLocaleCount][SoundThemeNameBytes])
{
    uint32_t count = 0;
    if (locale != nullptr && locale[0] != 0 && strcmp(locale, "C") != 0 && strcmp(locale, "POSIX") != 0 &&
        strncmp(locale, "C.", 2) != 0) {
        // lang[_COUNTRY][.CODESET][@MODIFIER]; the code set names no folder.
        size_t length = strlen(locale);
        const char *at = strchr(locale, '@');
        size_t beforeAt = at ? size_t(at - locale) : length;
        const char *dot = static_cast<const char *>(memchr(locale, '.', beforeAt));
        size_t beforeDot = dot ? size_t(dot - locale) : beforeAt;
        const char *underscore = static_cast<const char *>(memchr(locale, '_', beforeDot));
        size_t language = underscore ? size_t(underscore - locale) : beforeDot;
        char full[SoundThemeNameBytes * 2];
        if (at && beforeDot + (length - beforeAt) < sizeof full) {
            memcpy(full, locale, beforeDot);
            memcpy(full + beforeDot, at, length - beforeAt);
            AddVariant(variants, &count, full, uint32_t(beforeDot + (length - beforeAt)));
        }
        AddVariant(variants, &count, locale, uint32_t(beforeDot));
        AddVariant(variants, &count, locale, uint32_t(language));
    }
    AddVariant(variants, &count, "C", 1);
    return count;
}

// ---- Candidates ---------------------------------------------------------------------------------

// Shortens the id at its last '-' (not the first byte): 1, or 0 when none.
static uint32_t ShortenId(const char *id, uint32_t *length)
{
    for (uint32_t i = *length; i > 1; i--)
        if (id[i - 1] == '-') {
            *length = i - 1;
            return 1;
        }
    return 0;
}

HOST_API void SoundThemeSearchStart(SoundThemeSearch *search)
{
    search->Id[SoundThemeIdBytes - 1] = 0;
    search->BaseCount = search->BaseCount > SoundThemeBaseCount ? SoundThemeBaseCount : search->BaseCount;
    search->LocaleCount = search->LocaleCount > SoundThemeLocaleCount ? SoundThemeLocaleCount : search->LocaleCount;
    search->ChainCount = search->ChainCount > SoundThemeChainCount ? SoundThemeChainCount : search->ChainCount;
    // Whoever filled the record, every name ends inside its field.
    for (uint32_t i = 0; i < search->BaseCount; i++)
        search->Bases[i][SoundThemeBaseBytes - 1] = 0;
    for (uint32_t i = 0; i < search->LocaleCount; i++)
        search->Locales[i][SoundThemeNameBytes - 1] = 0;
    for (uint32_t i = 0; i < search->ChainCount; i++) {
        SoundThemeLink *link = &search->Chain[i];
        link->Name[SoundThemeNameBytes - 1] = 0;
        if (link->Index.DirectoryCount > SoundThemeListCount)
            link->Index.DirectoryCount = SoundThemeListCount;
        for (uint32_t d = 0; d < link->Index.DirectoryCount; d++)
            link->Index.Directories[d][SoundThemeNameBytes - 1] = 0;
    }
    search->Phase = SoundThemeIsSafeName(search->Id, SoundThemeIdBytes) ? 0 : 2;
    search->Theme = 0;
    search->IdLength = uint32_t(strlen(search->Id));
    search->Directory = search->Locale = search->Base = search->Extension = 0;
}

// Joins the parts into `path`: 1 when it fits.
static uint32_t JoinPath(char *path, uint32_t sizeBytes, const char *const *parts, const char *id, uint32_t idLength,
                         const char *extension)
{
    uint32_t n = 0;
    for (const char *const *p = parts; *p; p++) {
        size_t length = strlen(*p);
        if (n + length + 1 >= sizeBytes)
            return 0;
        memcpy(path + n, *p, length);
        n += uint32_t(length);
        path[n++] = '/';
    }
    size_t extensionLength = strlen(extension);
    if (n + idLength + extensionLength >= sizeBytes)
        return 0;
    memcpy(path + n, id, idLength);
    n += idLength;
    memcpy(path + n, extension, extensionLength + 1);
    return 1;
}

HOST_API uint32_t SoundThemeSearchNext(SoundThemeSearch *search, char *path, uint32_t pathSizeBytes)
{
    SoundThemeSearch *s = search;
    uint32_t fullLength = uint32_t(strlen(s->Id));
    while (s->Phase < 2) {
        if (s->Phase == 1) {
            // Unthemed files, BASE/ID.EXT, for each id.
            if (s->Base >= s->BaseCount) {
                if (!ShortenId(s->Id, &s->IdLength)) {
                    s->Phase = 2;
                    break;
                }
                s->Base = s->Extension = 0;
                continue;
            }
            if (s->Extension >= ExtensionCount) {
                s->Base++;
                s->Extension = 0;
                continue;
            }
            const char *parts[] = {s->Bases[s->Base], nullptr};
            if (JoinPath(path, pathSizeBytes, parts, s->Id, s->IdLength, Extensions[s->Extension++]))
                return 1;
            continue;
        }
        if (s->Theme >= s->ChainCount) {
            s->Phase = 1;
            s->IdLength = fullLength;
            s->Base = s->Extension = 0;
            continue;
        }
        const SoundThemeLink *link = &s->Chain[s->Theme];
        if (s->Directory >= link->Index.DirectoryCount) {
            if (!ShortenId(s->Id, &s->IdLength)) {
                s->Theme++;
                s->IdLength = fullLength;
            }
            s->Directory = s->Locale = s->Base = s->Extension = 0;
            continue;
        }
        if (s->Locale > s->LocaleCount) {
            s->Directory++;
            s->Locale = s->Base = s->Extension = 0;
            continue;
        }
        if (s->Base >= s->BaseCount) {
            s->Locale++;
            s->Base = s->Extension = 0;
            continue;
        }
        if (!(link->BaseMask & (1u << s->Base)) || s->Extension >= ExtensionCount) {
            s->Base++;
            s->Extension = 0;
            continue;
        }
        // The unlocalised directory comes after every locale variant.
        const char *locale = s->Locale < s->LocaleCount ? s->Locales[s->Locale] : nullptr;
        const char *parts[] = {s->Bases[s->Base], link->Name, link->Index.Directories[s->Directory], locale, nullptr};
        if (JoinPath(path, pathSizeBytes, parts, s->Id, s->IdLength, Extensions[s->Extension++]))
            return 1;
    }
    return 0;
}
