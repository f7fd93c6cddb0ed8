// SPDX-License-Identifier: MIT
// The text rules and the pure halves of the sound configuration: number
// conversion, separator searches in double-byte code pages, entry splitting
// and the profile path built from MMBASE.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "config/format_entry.h"
#include "config/format_text.h"
#include "record/state.h"

namespace {

struct CodeSetGuard {
    explicit CodeSetGuard(const char *name) { TextSetCodeSet(name); }
    ~CodeSetGuard() { TextSetCodeSet(nullptr); }
};

TEST(TextNumbers, ConversionFollowsTheDecimalRulesAndWraps)
{
    static const struct {
        const char *Name, *Text;
        int32_t Expected;
    } Cases[] = {
        {"plain", "70", 70},
        {"leading white space of every kind", " \t\n\v\f\r35", 35},
        {"plus sign", "+12", 12},
        {"minus one", "-1", -1},
        {"stops at the first non-digit", "50#more", 50},
        {"no digits gives 0", "abc", 0},
        {"sign alone gives 0", "-", 0},
        {"empty gives 0", "", 0},
        {"space between sign and digits stops", "- 5", 0},
        {"largest", "2147483647", INT32_MAX},
        {"wraps modulo 2^32 past the largest", "2147483648", INT32_MIN},
        {"4294967295 is -1", "4294967295", -1},
        {"4294967296 wraps to 0", "4294967296", 0},
        {"very long digits stay defined", "99999999999999999999999999999999999999", -1},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TextToInteger(c.Text), c.Expected);
    }
}

TEST(TextNumbers, KeysAreSigned32BitDecimal)
{
    static const struct {
        uint32_t Code;
        const char *Expected;
    } Cases[] = {
        {0, "0"}, {7, "7"}, {1000, "1000"}, {0x7FFFFFFF, "2147483647"}, {0x80000000u, "-2147483648"},
        {0xFFFFFFFFu, "-1"},
    };
    for (const auto &c : Cases) {
        char out[NumberBufferBytes];
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(TextFromInteger(int32_t(c.Code), out), strlen(c.Expected));
        EXPECT_STREQ(out, c.Expected);
    }
}

TEST(TextCompare, FoldsOnlyAToZAndTrimsOnlySpaces)
{
    EXPECT_TRUE(TextEqualNoCase("TrUe", "TRUE"));
    EXPECT_FALSE(TextEqualNoCase("TRUE ", "TRUE"));
    EXPECT_FALSE(TextEqualNoCase("\xe4", "\xc4"));   // Latin-1 umlauts are not folded
    EXPECT_TRUE(TextContainsNoCase("c:\\x.$$a+Sec", ".$$A"));
    EXPECT_FALSE(TextContainsNoCase("c:\\x.$A", ".$$A"));
    char text[] = "  \ta b\t  ";
    TextTrimSpaces(text);
    EXPECT_STREQ(text, "\ta b\t");
}

TEST(TextSearch, SeparatorsInsideDoubleByteCharactersDoNotCount)
{
    // 0x83 0x7C and 0x88 0x23 are double-byte characters whose second bytes
    // are "|" and "#" in Shift_JIS and GBK; in UTF-8 they are plain bytes.
    const char text[] = "a\x83|b|c\x88#d#e";
    {
        CodeSetGuard sjis("Shift_JIS");
        EXPECT_EQ(TextFindChar(text, '|'), text + 4);
        EXPECT_EQ(TextFindChar(text, '#'), text + 9);
        EXPECT_EQ(TextFindLastChar(text, '|'), text + 4);
        // A lead byte right before the end never steps over the terminator.
        EXPECT_EQ(TextFindChar("x\x83", '|'), nullptr);
        const char tail[] = "a|\x83";
        EXPECT_EQ(TextFindLastChar(tail, '|'), tail + 1);
    }
    {
        CodeSetGuard utf8("UTF-8");
        EXPECT_EQ(TextFindChar(text, '|'), text + 2);
        EXPECT_EQ(TextFindChar(text, '#'), text + 7);
    }
    {
        CodeSetGuard gbk("gbk");
        EXPECT_EQ(TextFindChar(text, '#'), text + 9);
        SoundEntry entry;
        SplitSoundEntry("\x95#.wav#\x81#x#7", "1", &entry);
        EXPECT_STREQ(entry.FileName, "\x95#.wav");
        EXPECT_STREQ(entry.Description, "\x81#x");
        EXPECT_EQ(entry.EntryVolume, 7);
    }
}

TEST(TextCopy, CutsToFitAndNeverSplitsADoubleByteCharacter)
{
    char out[4];
    EXPECT_EQ(TextCopy(out, sizeof out, "abcdef"), 3u);
    EXPECT_STREQ(out, "abc");
    CodeSetGuard sjis("SJIS");
    EXPECT_EQ(TextCopy(out, sizeof out, "ab\x83\x7C"), 2u);
    EXPECT_STREQ(out, "ab");
}

// ---- Sound entries ---------------------------------------------------------------------

struct EntryCase {
    const char *Name, *Value, *FileName, *Description;
    uint16_t Volume;
};

TEST(SoundEntrySplit, FieldsFollowTheSeparatorTable)
{
    static const EntryCase Cases[] = {
        {"blanks around a bare file name", "  d:\\x.wav  ", "d:\\x.wav", "12", 70},
        {"one # gives default volume", "x.wav#Chime", "x.wav", "Chime", 70},
        {"blanks around both # and the volume", " x.wav # Chime # 35 ", "x.wav", "Chime", 35},
        {"conversion stops at a third #", "x.wav#D#50#more", "x.wav", "D", 50},
        {"ending in ## gives empty description and volume 0", "x.wav##", "x.wav", "", 0},
        {"starting with # gives no sound", "#Desc#40", "", "Desc", 40},
        {"absent key reads as one blank", " ", "", "12", 70},
        {"tabs are not trimmed", "\tx.wav\t#d", "\tx.wav\t", "d", 70},
        {"minus one gives 65535", "x#d#-1", "x", "d", 65535},
        {"low 16 bits of a large volume", "x#d#65606", "x", "d", 70},
        {"volume without digits gives 0", "x#d#loud", "x", "d", 0},
        {"tune name with section", "C:\\T.$$A+Start#Start-up#70", "C:\\T.$$A+Start", "Start-up", 70},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        SoundEntry entry;
        SplitSoundEntry(c.Value, "12", &entry);
        EXPECT_STREQ(entry.FileName, c.FileName);
        EXPECT_STREQ(entry.Description, c.Description);
        EXPECT_EQ(entry.EntryVolume, c.Volume);
    }
}

TEST(SoundEntrySplit, OverlongFieldsAreCutToTheirFieldAfterTrimming)
{
    std::string longName = "   " + std::string(300, 'n') + "   ";
    std::string value = longName + "#" + std::string(400, 'd') + "#   +0000000000000042";
    SoundEntry entry;
    memset(&entry, 0x55, sizeof entry);
    SplitSoundEntry(value.c_str(), "3", &entry);
    EXPECT_EQ(std::string(entry.FileName), std::string(259, 'n'));
    EXPECT_EQ(std::string(entry.Description), std::string(259, 'd'));
    // The volume text is cut to 11 characters: "+0000000000" is 0.
    EXPECT_EQ(entry.EntryVolume, 0);

    // A name that fits once its blanks are gone is kept whole.
    std::string padded = std::string(200, ' ') + std::string(250, 'x') + std::string(100, ' ');
    SplitSoundEntry(padded.c_str(), "3", &entry);
    EXPECT_EQ(std::string(entry.FileName), std::string(250, 'x'));
    // A cut that lands after a blank leaves no blank at the end.
    std::string spaced = std::string(258, 'a') + "  bbbb";
    SplitSoundEntry(spaced.c_str(), "3", &entry);
    EXPECT_EQ(std::string(entry.FileName), std::string(258, 'a'));
}

// ---- Multimedia base and profile path --------------------------------------------------

TEST(ProfilePath, BaseFromMmbaseAndPathBuiltAfterIt)
{
    static const struct {
        const char *Name, *Mmbase, *Path;
    } Cases[] = {
        {"two directories take the first", "D:\\MEDIA;E:\\OTHER", "D:\\MEDIA\\VORN.INI"},
        {"three directories take the first", "D:\\MEDIA;E:\\OTHER;F:\\MORE", "D:\\MEDIA\\VORN.INI"},
        {"an empty second directory", "D:\\MEDIA;;E:\\OTHER", "D:\\MEDIA\\VORN.INI"},
        {"empty value gives the root of the current drive", "", "\\VORN.INI"},
        {"absent gives C: and two backslashes", nullptr, "C:\\\\VORN.INI"},
        {"value starting with ; is an empty base", ";D:\\MEDIA", "\\VORN.INI"},
        {"trailing backslash doubles", "D:\\MEDIA\\", "D:\\MEDIA\\\\VORN.INI"},
        {"native Linux path", "/srv/media", "/srv/media\\VORN.INI"},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        char base[TextBufferBytes], path[TextBufferBytes];
        MultimediaBaseFromValue(c.Mmbase, base);
        EXPECT_EQ(BuildProfilePath(base, path), 1u);
        EXPECT_STREQ(path, c.Path);
    }
}

TEST(ProfilePath, OverlongBasesNeverOverflowAndNameNoCutPath)
{
    char base[TextBufferBytes], path[TextBufferBytes];
    // The ";" is found in the whole value, so a long list still gives its first directory.
    std::string list = "D:\\A;" + std::string(600, 'x');
    MultimediaBaseFromValue(list.c_str(), base);
    EXPECT_STREQ(base, "D:\\A");

    std::string huge(600, 'y');
    MultimediaBaseFromValue(huge.c_str(), base);
    EXPECT_EQ(strlen(base), 259u);
    EXPECT_EQ(BuildProfilePath(base, path), 0u);
    EXPECT_STREQ(path, "");

    std::string fits(250, 'z'), tooLong(251, 'z');
    EXPECT_EQ(BuildProfilePath(fits.c_str(), path), 1u);
    EXPECT_EQ(strlen(path), 259u);
    EXPECT_EQ(BuildProfilePath(tooLong.c_str(), path), 0u);
}

} // namespace
