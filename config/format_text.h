// SPDX-License-Identifier: MIT
// Text rules of the system: single-byte zero-terminated strings in the
// process code page; separator searches step over double-byte characters when
// a double-byte code page is active; case folding of a-z only; trimming of
// spaces only; decimal numbers that never overflow into undefined behaviour.
// Pure: no globals beyond the code-page table, no host calls.
#pragma once
#include <cstdint>

// Reads the locale's code set once (LC_CTYPE); a double-byte code set (such
// as Shift_JIS, GBK, Big5, EUC) turns on lead-byte stepping.
void TextInitCodePage(void);
// The same from a code set name as nl_langinfo(CODESET) gives it ("SHIFT_JIS",
// "GBK", "UTF-8"); null or an unknown name means single-byte. For tests and tools.
void TextSetCodeSet(const char *codeSet);
// Truth value: `byte` starts a double-byte character in the active code page.
uint32_t TextIsLeadByte(unsigned char byte);

// First / last occurrence of `c` as a character of its own, or null.
const char *TextFindChar(const char *text, char c);
const char *TextFindLastChar(const char *text, char c);
// Truth values, folding a-z only.
uint32_t TextEqualNoCase(const char *a, const char *b);
uint32_t TextContainsNoCase(const char *haystack, const char *needle);
// Removes spaces (0x20 only) at both ends, in place.
void TextTrimSpaces(char *text);
// Decimal: leading white space, optional sign, digits to the first other
// character; no digits gives 0. Accumulates modulo 2^32, as a 32-bit machine
// would, so any length of digits is defined.
int32_t TextToInteger(const char *text);
// Writes `value` in decimal into `out` (at least 12 bytes); returns the length.
uint32_t TextFromInteger(int32_t value, char *out);
// Copies `source` into `out` of `outSizeBytes`, cut to fit, always terminated.
// Returns the length copied.
uint32_t TextCopy(char *out, uint32_t outSizeBytes, const char *source);
