// SPDX-License-Identifier: MIT
// Fuzzes the sound-theme text: index.theme parsing, locale variants and the
// candidate list. The input is "ID\0LOCALE\0INDEX-TEXT"; missing parts are
// empty. Beyond crashes it checks that every candidate fits, starts at a base,
// ends in a sound extension and never climbs out of its folder, and that the
// list ends.
#include "platform/desktop/soundtheme.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static SoundThemeSearch Search;

static const char *NextPart(const uint8_t *&data, size_t &size)
{
    const void *zero = memchr(data, 0, size);
    if (zero == nullptr)
        return "";
    const char *part = reinterpret_cast<const char *>(data);
    size_t length = size_t(static_cast<const uint8_t *>(zero) - data) + 1;
    data += length;
    size -= length;
    return part;
}

static bool EndsWith(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const char *id = NextPart(data, size);
    const char *locale = NextPart(data, size);
    std::vector<char> text(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);

    memset(&Search, 0, sizeof Search);
    SoundThemeSearch *s = &Search;
    SoundThemeLink *link = &s->Chain[0];
    if (SoundThemeParseIndex(text.data(), uint32_t(text.size()), &link->Index) != HostOk &&
        (link->Index.ParentCount != 0 || link->Index.DirectoryCount != 0))
        abort();
    for (uint32_t i = 0; i < link->Index.ParentCount; i++)
        if (!SoundThemeIsSafeName(link->Index.Parents[i], SoundThemeNameBytes))
            abort();
    for (uint32_t i = 0; i < link->Index.DirectoryCount; i++)
        if (!SoundThemeIsSafeDirectory(link->Index.Directories[i]))
            abort();
    s->LocaleCount = SoundThemeLocaleVariants(locale, s->Locales);
    if (s->LocaleCount == 0 || s->LocaleCount > SoundThemeLocaleCount)
        abort();
    snprintf(s->Id, sizeof s->Id, "%s", id);
    snprintf(link->Name, sizeof link->Name, "fuzzed");
    link->BaseMask = 3;
    s->ChainCount = 1;
    s->BaseCount = 2;
    snprintf(s->Bases[0], SoundThemeBaseBytes, "/base/one");
    snprintf(s->Bases[1], SoundThemeBaseBytes, "/two");

    char path[300];
    uint32_t count = 0;
    SoundThemeSearchStart(s);
    while (SoundThemeSearchNext(s, path, sizeof path)) {
        if (++count > 100000 || memchr(path, 0, sizeof path) == nullptr)
            abort();
        if (strncmp(path, "/base/one/", 10) != 0 && strncmp(path, "/two/", 5) != 0)
            abort();
        if (strstr(path, "/../") != nullptr || strstr(path, "/./") != nullptr || strstr(path, "//") != nullptr)
            abort();
        if (!EndsWith(path, ".oga") && !EndsWith(path, ".ogg") && !EndsWith(path, ".wav") &&
            !EndsWith(path, ".disabled"))
            abort();
    }
    return 0;
}
