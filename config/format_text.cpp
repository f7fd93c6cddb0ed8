// SPDX-License-Identifier: MIT
// The text rules every parser of the system follows: separator searches that
// step over double-byte characters, a-z case folding, space trimming and
// decimal numbers that wrap modulo 2^32 instead of overflowing. The only
// state is the code-page mode, set once from the locale.
#include "config/format_text.h"

#include <langinfo.h>

#include <atomic>
#include <cstring>

// How the active code set forms characters. Only code sets whose second byte
// can be an ASCII character need stepping; in UTF-8 and the EUC family every
// byte of a multi-byte character is 0x80 or above, so a byte-wise search for
// an ASCII separator is already exact there.
enum : uint32_t {
    CodeSetSingleByte = 0,
    CodeSetShiftJis = 1,    // lead 0x81-0x9F, 0xE0-0xFC
    CodeSetDoubleByte = 2,  // GBK, Big5, UHC: lead 0x81-0xFE
    CodeSetGb18030 = 3,     // as GBK, plus four-byte forms (second byte a digit)
    CodeSetJohab = 4,       // lead 0x84-0xD3, 0xD8-0xF9
};

// Written once at start-up, read by every search; atomic so that a late
// initialisation on another thread is still well defined.
static std::atomic<uint32_t> CodeSetMode{CodeSetSingleByte};

static void NormaliseCodeSetName(const char *name, char *out, uint32_t outSizeBytes)
{
    uint32_t n = 0;
    for (; *name && n + 1 < outSizeBytes; name++) {
        char c = *name;
        if (c == '-' || c == '_' || c == ' ')
            continue;
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        out[n++] = c;
    }
    out[n] = 0;
}

void TextSetCodeSet(const char *codeSet)
{
    static const struct {
        const char *Name;
        uint32_t Mode;
    } Known[] = {
        {"SHIFTJIS", CodeSetShiftJis}, {"SJIS", CodeSetShiftJis},     {"CP932", CodeSetShiftJis},
        {"WINDOWS31J", CodeSetShiftJis}, {"MSKANJI", CodeSetShiftJis}, {"SHIFTJISX0213", CodeSetShiftJis},
        {"GBK", CodeSetDoubleByte},    {"CP936", CodeSetDoubleByte},  {"BIG5", CodeSetDoubleByte},
        {"BIG5HKSCS", CodeSetDoubleByte}, {"CP950", CodeSetDoubleByte}, {"UHC", CodeSetDoubleByte},
        {"CP949", CodeSetDoubleByte},  {"GB18030", CodeSetGb18030},   {"JOHAB", CodeSetJohab},
    };
    uint32_t mode = CodeSetSingleByte;
    if (codeSet) {
        char name[32];
        NormaliseCodeSetName(codeSet, name, sizeof name);
        for (const auto &k : Known)
            if (strcmp(name, k.Name) == 0)
                mode = k.Mode;
    }
    CodeSetMode.store(mode, std::memory_order_relaxed);
}

void TextInitCodePage(void) { TextSetCodeSet(nl_langinfo(CODESET)); }

uint32_t TextIsLeadByte(unsigned char byte)
{
    switch (CodeSetMode.load(std::memory_order_relaxed)) {
    case CodeSetShiftJis:
        return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case CodeSetDoubleByte:
    case CodeSetGb18030:
        return byte >= 0x81 && byte <= 0xFE;
    case CodeSetJohab:
        return (byte >= 0x84 && byte <= 0xD3) || (byte >= 0xD8 && byte <= 0xF9);
    default:
        return 0;
    }
}

// Bytes of the character at `p` (1 for the terminator's predecessor cases):
// a lead byte followed by the terminator counts alone, so no step ever passes
// the end of the text.
static uint32_t CharLengthBytes(const char *p)
{
    if (!TextIsLeadByte((unsigned char)p[0]) || p[1] == 0)
        return 1;
    if (CodeSetMode.load(std::memory_order_relaxed) == CodeSetGb18030 && p[1] >= '0' && p[1] <= '9' && p[2] != 0 &&
        p[3] != 0)
        return 4;
    return 2;
}

const char *TextFindChar(const char *text, char c)
{
    for (const char *p = text; *p; p += CharLengthBytes(p))
        if (*p == c)
            return p;
    return c == 0 ? text + strlen(text) : nullptr;
}

const char *TextFindLastChar(const char *text, char c)
{
    const char *last = nullptr;
    for (const char *p = text; *p; p += CharLengthBytes(p))
        if (*p == c)
            last = p;
    return last;
}

static char FoldAz(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

uint32_t TextEqualNoCase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (FoldAz(*a) != FoldAz(*b))
            return 0;
    return *a == *b;
}

uint32_t TextContainsNoCase(const char *haystack, const char *needle)
{
    if (!*needle)
        return 1;
    for (const char *p = haystack; *p; p += CharLengthBytes(p)) {
        const char *h = p, *n = needle;
        while (*h && *n && FoldAz(*h) == FoldAz(*n)) {
            h++;
            n++;
        }
        if (!*n)
            return 1;
    }
    return 0;
}

void TextTrimSpaces(char *text)
{
    char *start = text;
    while (*start == ' ')
        start++;
    size_t length = strlen(start);
    while (length > 0 && start[length - 1] == ' ')
        length--;
    if (start != text)
        memmove(text, start, length);
    text[length] = 0;
}

int32_t TextToInteger(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    uint32_t negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        value = value * 10u + uint32_t(*p - '0');
    if (negative)
        value = 0u - value;
    return int32_t(value);   // two's complement by definition in C++20
}

uint32_t TextFromInteger(int32_t value, char *out)
{
    char digits[12];
    uint32_t n = 0;
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    uint32_t length = 0;
    if (value < 0)
        out[length++] = '-';
    while (n)
        out[length++] = digits[--n];
    out[length] = 0;
    return length;
}

uint32_t TextCopy(char *out, uint32_t outSizeBytes, const char *source)
{
    if (outSizeBytes == 0)
        return 0;
    uint32_t length = 0;
    // Whole characters only, so a cut never leaves half a double-byte character.
    while (source[length]) {
        uint32_t step = CharLengthBytes(source + length);
        if (length + step > outSizeBytes - 1)
            break;
        length += step;
    }
    memcpy(out, source, length);
    out[length] = 0;
    return length;
}
