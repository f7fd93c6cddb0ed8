// SPDX-License-Identifier: MIT
// Sound themes, the pure part: index.theme text, locale variants and the
// candidate files of a lookup in search order. (buffer, length) in, no
// system calls, so it is tested from tables and fuzzed. Reading the index
// files and probing the candidates is in soundtheme_linux.cpp.
#include "platform/desktop/soundtheme.h"

#include <cstring>

enum : uint32_t { ExtensionCount = 4, ProfilePassCount = 2 };

// .disabled first: it ends the lookup wherever a sound file would be taken.
static const char *const Extensions[ExtensionCount] = {".disabled", ".oga", ".ogg", ".wav"};
// The output profiles searched, in order: stereo, then none.
static const uint8_t ProfilePasses[ProfilePassCount] = {SoundThemeProfileStereo, SoundThemeProfileNone};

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
        if (n + 1 >= sizeBytes || c < 0x21 || c >= 0x7F || c == '/' || c == '\\' || c == ',')
            return 0;
    }
    return !(strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

HOST_API uint32_t SoundThemeIsValidId(const char *id)
{
    if (id == nullptr || id[0] == 0)
        return 0;
    for (uint32_t n = 0; id[n]; n++) {
        char c = id[n];
        if (n + 1 >= SoundThemeIdBytes)
            return 0;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
            return 0;
    }
    return !(strcmp(id, ".") == 0 || strcmp(id, "..") == 0);
}

HOST_API uint32_t SoundThemeIsSafeDirectory(const char *directory)
{
    if (directory == nullptr || strlen(directory) >= SoundThemeDirectoryBytes)
        return 0;
    if (strcmp(directory, ".") == 0)
        return 1;
    char part[SoundThemeDirectoryBytes];
    for (const char *p = directory;;) {
        const char *slash = strchr(p, '/');
        size_t length = slash ? size_t(slash - p) : strlen(p);
        memcpy(part, p, length);
        part[length] = 0;
        if (!SoundThemeIsSafeName(part, SoundThemeDirectoryBytes))
            return 0;
        if (!slash)
            return 1;
        p = slash + 1;
    }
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

// Appends the new names of a list value that `accept` takes to `names`
// (fields of `width` bytes, at most `max`).
static void SplitList(const IndexLine *value, char *names, uint32_t width, uint32_t *count, uint32_t max,
                      uint32_t (*accept)(const char *))
{
    uint32_t i = 0;
    while (i < value->Length) {
        while (i < value->Length && IsListSeparator(value->Text[i]))
            i++;
        uint32_t start = i;
        while (i < value->Length && !IsListSeparator(value->Text[i]))
            i++;
        uint32_t length = i - start;
        if (length == 0 || length >= width || *count >= max)
            continue;
        char name[SoundThemeDirectoryBytes];
        memcpy(name, value->Text + start, length);
        name[length] = 0;
        if (!accept(name))
            continue;
        bool seen = false;
        for (uint32_t k = 0; k < *count; k++)
            seen = seen || strcmp(names + k * width, name) == 0;
        if (!seen)
            memcpy(names + (*count)++ * width, name, length + 1);
    }
}

static uint32_t AcceptThemeName(const char *name) { return SoundThemeIsSafeName(name, SoundThemeNameBytes); }

// The OutputProfile of directory `name`: the first group of that name
// counts, and in it the first OutputProfile; no group or no key is none.
static uint8_t DirectoryProfile(const char *text, uint32_t lengthBytes, const char *name)
{
    uint32_t offset = 0;
    IndexLine line, value;
    bool inGroup = false;
    while (NextIndexLine(text, lengthBytes, &offset, &line)) {
        if (LineIsGroup(&line)) {
            if (inGroup)
                return SoundThemeProfileNone;
            inGroup = GroupIs(&line, name);
            continue;
        }
        if (inGroup && KeyIs(&line, "OutputProfile", &value)) {
            if (value.Length == 0)
                return SoundThemeProfileNone;
            return value.Length == 6 && memcmp(value.Text, "stereo", 6) == 0 ? SoundThemeProfileStereo
                                                                               : SoundThemeProfileOther;
        }
    }
    return SoundThemeProfileNone;
}

HOST_API uint32_t SoundThemeParseIndex(const char *text, uint32_t lengthBytes, SoundThemeIndex *index)
{
    memset(index, 0, sizeof *index);
    if (text == nullptr)
        return HostErrorInvalidParameter;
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
            SplitList(&value, index->Parents[0], SoundThemeNameBytes, &index->ParentCount, SoundThemeListCount,
                      AcceptThemeName);
        } else if (!haveDirectories && KeyIs(&line, "Directories", &value)) {
            haveDirectories = true;
            SplitList(&value, index->Directories[0], SoundThemeDirectoryBytes, &index->DirectoryCount,
                      SoundThemeDirectoryCount, SoundThemeIsSafeDirectory);
        }
    }
    if (!found) {
        memset(index, 0, sizeof *index);
        return HostErrorInvalidParameter;
    }
    for (uint32_t i = 0; i < index->DirectoryCount; i++)
        index->Profiles[i] = DirectoryProfile(text, lengthBytes, index->Directories[i]);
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
    if (locale != nullptr && locale[0] != 0) {
        // The value whole, then cut at its '@', then at its '_'.
        size_t length = strlen(locale);
        const char *at = strrchr(locale, '@');
        const char *underscore = strrchr(locale, '_');
        AddVariant(variants, &count, locale, uint32_t(length));
        AddVariant(variants, &count, locale, uint32_t(at ? size_t(at - locale) : length));
        AddVariant(variants, &count, locale, uint32_t(underscore ? size_t(underscore - locale) : length));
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
        if (link->Index.DirectoryCount > SoundThemeDirectoryCount)
            link->Index.DirectoryCount = SoundThemeDirectoryCount;
        for (uint32_t d = 0; d < link->Index.DirectoryCount; d++)
            link->Index.Directories[d][SoundThemeDirectoryBytes - 1] = 0;
    }
    search->Phase = SoundThemeIsValidId(search->Id) ? 0 : 2;
    search->Theme = search->Profile = search->Directory = search->Base = 0;
    search->IdLength = uint32_t(strlen(search->Id));
    search->Locale = search->Extension = 0;
}

// Joins the non-empty parts into `path`, then the id and its extension: 1
// when it fits. A part "." adds nothing.
static uint32_t JoinPath(char *path, uint32_t sizeBytes, const char *const *parts, const char *id, uint32_t idLength,
                         const char *extension)
{
    uint32_t n = 0;
    for (const char *const *p = parts; *p; p++) {
        if ((*p)[0] == 0 || strcmp(*p, ".") == 0)
            continue;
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

// Steps the three inner loops of one base (the id from the longest, the
// locale with none last, the extension): 1 while the cursor points at a
// candidate, 0 when they are done (and set back for the next base).
static uint32_t StepInner(SoundThemeSearch *s, uint32_t fullLength)
{
    if (s->Extension < ExtensionCount)
        return 1;
    s->Extension = 0;
    if (++s->Locale <= s->LocaleCount)
        return 1;
    s->Locale = 0;
    if (ShortenId(s->Id, &s->IdLength))
        return 1;
    s->IdLength = fullLength;
    return 0;
}

HOST_API uint32_t SoundThemeSearchNext(SoundThemeSearch *search, char *path, uint32_t pathSizeBytes)
{
    SoundThemeSearch *s = search;
    uint32_t fullLength = uint32_t(strlen(s->Id));
    while (s->Phase < 2) {
        if (!StepInner(s, fullLength)) {
            s->Base++;
            continue;
        }
        // The unlocalised folder comes after every locale variant.
        const char *locale = s->Locale < s->LocaleCount ? s->Locales[s->Locale] : "";
        const char *extension = Extensions[s->Extension];
        if (s->Phase == 1) {
            // Unthemed files, BASE/[LOCALE/]ID.EXT.
            if (s->Base >= s->BaseCount) {
                s->Phase = 2;
                break;
            }
            const char *parts[] = {s->Bases[s->Base], locale, nullptr};
            s->Extension++;
            if (JoinPath(path, pathSizeBytes, parts, s->Id, s->IdLength, extension))
                return 1;
            continue;
        }
        if (s->Theme >= s->ChainCount) {
            s->Phase = 1;
            s->Base = s->Locale = s->Extension = 0;
            s->IdLength = fullLength;
            continue;
        }
        const SoundThemeLink *link = &s->Chain[s->Theme];
        if (s->Profile >= ProfilePassCount) {
            s->Theme++;
            s->Profile = s->Directory = s->Base = 0;
            continue;
        }
        if (s->Directory >= link->Index.DirectoryCount) {
            s->Profile++;
            s->Directory = s->Base = 0;
            continue;
        }
        if (link->Index.Profiles[s->Directory] != ProfilePasses[s->Profile] || s->Base >= s->BaseCount) {
            s->Directory++;
            s->Base = 0;
            continue;
        }
        if (!(link->BaseMask & (1u << s->Base))) {
            s->Base++;
            continue;
        }
        const char *parts[] = {s->Bases[s->Base], link->Name, link->Index.Directories[s->Directory], locale, nullptr};
        s->Extension++;
        if (JoinPath(path, pathSizeBytes, parts, s->Id, s->IdLength, extension))
            return 1;
    }
    return 0;
}
