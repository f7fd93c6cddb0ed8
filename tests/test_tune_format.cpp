// SPDX-License-Identifier: MIT
// The tune file format without files: sections, tempo and note scans, the
// trailing-rest count, the name split, the tables, and what the speaker
// sounds for every kind of entry at every kind of tempo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "output/format_tune.h"

namespace {

TuneSection Parse(const std::string &text, const char *wanted, TuneDiagnostics *diagnostics = nullptr)
{
    TuneMemorySource source{text.data(), uint32_t(text.size()), 0};
    TuneSection section;
    TuneParse(TuneReadMemoryLine, &source, wanted, &section, diagnostics);
    return section;
}

std::string Lines(const std::string &line, int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += line + "\n";
    return s;
}

struct SectionCase {
    const char *Name;
    std::string Text;
    const char *Wanted;
    uint32_t Found, NoteCount;
    uint16_t Tempo;
    uint16_t FirstDuration, FirstNote;   // entry 0
    const char *Why;
};

TEST(TuneParse, SectionsTempoAndNoteCount)
{
    const std::string twoSections = "free text\nx: First | c\n0120|\n04 07|\n" + Lines("12 00|", 19) +
                                    "y:  SECOND |c\n0200|\n06 03|\n" + Lines("13 00|", 19);
    const SectionCase Cases[] = {
        {"empty wanted name takes the first header", twoSections, "", 1, 1, 120, 4, 7, ""},
        {"blank wanted name takes the first header", twoSections, "   ", 1, 1, 120, 4, 7, ""},
        {"names compare ignoring case and spaces", twoSections, " second ", 1, 1, 200, 6, 3, ""},
        {"a wanted name holding | never matches", twoSections, "second|x", 0, 0, 0, 0, 0,
         "header names end at their first |"},
        {"no such section", twoSections, "third", 0, 0, 0, 0, 0, ""},
        {"five lines pad with whole notes", "a:\n0100|\n" + Lines("04 05|", 5), "", 1, 20, 100, 4, 5,
         "entries no line filled are whole notes at index 0"},
        {"three trailing rests are dropped", "a:\n0100|\n" + Lines("04 05|", 17) + Lines("13 00|", 3), "", 1, 17, 100,
         4, 5, ""},
        {"a rest between notes stays", "a:\n0100|\n04 05|\n12 00|\n" + Lines("04 05|", 18), "", 1, 20, 100, 4, 5, ""},
        {"twenty rests give an empty tune", "a:\n0100|\n" + Lines("15 00|", 20), "", 1, 0, 100, 15, 0, ""},
        {"lines after the twentieth are not read", "a:\n0100|\n" + Lines("04 05|", 19) + "12 00|\n04 05|\n", "", 1,
         19, 100, 4, 5, "the 21st note would otherwise keep the rest"},
        {"a : among the note lines ends the section",
         "a:\n0100|\n" + Lines("12 00|", 3) + "comment: here\n" + Lines("12 00|", 16), "", 1, 20, 100, 12, 0,
         "only three lines read, then 17 zero entries"},
        {"carriage return cuts the line", "a:\r\n0100|\r\n04 05\r06 07|\n" + Lines("12 00|", 19), "", 1, 1, 100, 4, 5,
         ""},
        {"the : test sees the line before the cut", "a:\n0100|\n12 00\r:\n" + Lines("04 05|", 19), "", 1, 20, 100, 0,
         0, "so that line ends the section"},
        {"tempo line without a number is 0", "a:\ntempo|\n" + Lines("04 05|", 20), "", 1, 20, 0, 4, 5, ""},
        {"tempo field of four characters", "a:\n12345|\n" + Lines("04 05|", 20), "", 1, 20, 1234, 4, 5, ""},
        {"negative tempo held in 16 bits", "a:\n-999|\n" + Lines("04 05|", 20), "", 1, 20, uint16_t(-999), 4, 5, ""},
        {"header at the end of the file", "a:", "", 1, 20, 0, 0, 0, "tempo 0 and 20 whole notes"},
        {"a header right after the header is the tempo line", "a:x\nb:y\n" + Lines("04 05|", 20), "x", 1, 20, 0, 4,
         5, ""},
        {"empty line among the notes is a whole note at 0", "a:\n0100|\n\n" + Lines("13 00|", 19), "", 1, 1, 100, 0,
         0, ""},
        {"name before the first | only", "t:Alarm|x:y\n0050|\n04 05|\n" + Lines("12 00|", 19), "alarm", 1, 1, 50, 4, 5,
         ""},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        TuneSection s = Parse(c.Text, c.Wanted);
        EXPECT_EQ(s.Found, c.Found);
        EXPECT_EQ(s.NoteCount, c.NoteCount);
        EXPECT_EQ(s.Tempo, c.Tempo);
        EXPECT_EQ(s.Notes[0].DurationCode, c.FirstDuration);
        EXPECT_EQ(s.Notes[0].NoteIndex, c.FirstNote);
    }
}

TEST(TuneParse, LongLinesAreReadIn199CharacterParts)
{
    // The first read takes 199 characters; the rest of the line is a note line
    // of its own, "7 3" after 199 "x": duration 7, note 3.
    std::string line = "04 05|" + std::string(193, 'x') + "07 03|";
    TuneSection s = Parse("a:\n0100|\n" + line + "\n" + Lines("12 00|", 18), "");
    EXPECT_EQ(s.Notes[0].DurationCode, 4);
    EXPECT_EQ(s.Notes[1].DurationCode, 7);
    EXPECT_EQ(s.Notes[1].NoteIndex, 3);
    EXPECT_EQ(s.NoteCount, 2u);
}

TEST(TuneParse, NoteScanReadsAsTheFormattedScanDoes)
{
    static const struct {
        const char *Line;
        uint16_t Duration, Note;
    } Cases[] = {
        {"04 11| C4", 4, 11},     {"4 7", 4, 7},           {"123", 12, 3},          {"  06\t\t09|", 6, 9},
        {"x 5", 0, 0},            {"4", 4, 0},             {"-5 -9", uint16_t(-5), uint16_t(-9)},
        {"+3+4", 3, 4},           {"04|05", 4, 0},         {"99 99", 99, 99},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Line);
        TuneSection s = Parse(std::string("a:\n0100|\n") + c.Line + "\n", "");
        EXPECT_EQ(s.Notes[0].DurationCode, c.Duration);
        EXPECT_EQ(s.Notes[0].NoteIndex, c.Note);
        // The same line through the C library's scan.
        int d = 0, n = 0;
        sscanf(c.Line, "%02d %02d|", &d, &n);
        EXPECT_EQ(uint16_t(d), c.Duration);
        EXPECT_EQ(uint16_t(n), c.Note);
    }
}

TEST(TuneParse, DiagnosticsNameWhatTheToolsWarnAbout)
{
    TuneDiagnostics d;
    std::string text = "one:A\n0100|\n04 05|\nbad\n" + Lines("12 00|", 18) + "\n04 05|\n04 05|\ntwo:B\n";
    TuneSection s = Parse(text, "a", &d);
    EXPECT_EQ(s.NoteCount, 2u);   // "bad" is a whole note at index 0
    EXPECT_EQ(d.HeaderLine, 1u);
    EXPECT_EQ(d.NoteLineCount, 20u);
    EXPECT_EQ(d.Lines[1].LineNumber, 4u);
    EXPECT_LT(d.Lines[1].ScanCount, 1);
    EXPECT_EQ(d.EndReason, uint32_t(TuneEndFull));
    EXPECT_EQ(d.IgnoredLines, 2u);   // the blank line does not count
    EXPECT_EQ(d.FirstIgnoredLine, 24u);
    // The result does not depend on the diagnostics.
    TuneSection plain = Parse(text, "a");
    EXPECT_EQ(plain.NoteCount, s.NoteCount);
    EXPECT_EQ(plain.Tempo, s.Tempo);
    EXPECT_EQ(memcmp(plain.Notes, s.Notes, sizeof s.Notes), 0);

    Parse(text, "missing", &d);
    ASSERT_EQ(d.SectionCount, 2u);
    EXPECT_STREQ(d.SectionNames[0], "A");
    EXPECT_STREQ(d.SectionNames[1], "B");
}

TEST(TuneName, SplitAtTheLastPlusElseTheLastBar)
{
    static const struct {
        const char *Name, *Path, *Section;
    } Cases[] = {
        {"C:\\T.$$A", "C:\\T.$$A", ""},
        {"C:\\T.$$A+Start", "C:\\T.$$A", "Start"},
        {"C:\\T.$$A|Start", "C:\\T.$$A", "Start"},
        {"C:\\T.$$A+Start|x", "C:\\T.$$A", "Start|x"},
        {"C:\\a|b\\T.$$A+S", "C:\\a|b\\T.$$A", "S"},
        {"/srv/a+b/t.$$A", "/srv/a", "b/t.$$A"},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        char path[TextBufferBytes], section[TextBufferBytes];
        TuneSplitName(c.Name, path, section);
        EXPECT_STREQ(path, c.Path);
        EXPECT_STREQ(section, c.Section);
    }
    EXPECT_TRUE(IsTuneFileName("c:\\x.$$a"));
    EXPECT_TRUE(IsTuneFileName("x.$$A+Sec"));
    EXPECT_FALSE(IsTuneFileName("x.wav"));
    EXPECT_FALSE(IsTuneFileName(""));
}

TEST(TuneTables, ValuesAreTheTablesNotAFormula)
{
    EXPECT_EQ(PitchTable[0], 784);    // G5
    EXPECT_EQ(PitchTable[2], 660);    // E5
    EXPECT_EQ(PitchTable[3], 588);    // D5
    EXPECT_EQ(PitchTable[20], 110);   // A2
    EXPECT_EQ(PitchTable[42], 830);   // G5 raised
    EXPECT_EQ(PitchTable[41], 104);   // A2 lowered
    EXPECT_EQ(PitchTable[62], 117);   // A2 raised
    EXPECT_EQ(DurationTable[0], 1024);
    EXPECT_EQ(DurationTable[9], 32);
    EXPECT_EQ(DurationTable[10], 1024);
    EXPECT_EQ(DurationTable[15], 32);

    static const struct {
        uint32_t Index;
        const char *Name;
    } Names[] = {
        {0, "G5"}, {4, "C5"}, {5, "B4"}, {20, "A2"}, {50, "F#4/Gb4"}, {28, "Gb4/F#4"},
        {29, "Fb4/E4"}, {47, "B#4/C5"}, {25, "Cb5/B4"}, {63, "?"}, {65535, "?"},
    };
    for (const auto &n : Names) {
        char out[16];
        TuneNoteName(n.Index, out);
        EXPECT_STREQ(out, n.Name) << n.Index;
    }
}

// Both tables whole, transcribed row by row from the published tables: the
// lengths by duration code, the pitches by staff position (natural, lowered,
// raised), so a single wrong entry anywhere shows.
TEST(TuneTables, EveryEntryAsPublished)
{
    static const uint16_t Lengths[16][2] = {
        {0, 1024}, {1, 768}, {2, 512}, {3, 384}, {4, 256},  {5, 192},  {6, 128},  {7, 96},
        {8, 64},   {9, 32},  {10, 1024}, {11, 512}, {12, 256}, {13, 128}, {14, 64}, {15, 32},
    };
    for (const auto &row : Lengths)
        EXPECT_EQ(DurationTable[row[0]], row[1]) << "duration code " << row[0];

    static const uint16_t Positions[21][3] = {
        {784, 740, 830}, {698, 660, 740}, {660, 622, 698}, {588, 554, 622}, {523, 494, 554}, {494, 466, 523},
        {440, 415, 466}, {392, 370, 415}, {349, 330, 370}, {330, 311, 349}, {294, 277, 311}, {262, 247, 277},
        {247, 233, 262}, {220, 208, 233}, {196, 185, 208}, {175, 165, 185}, {165, 156, 175}, {147, 139, 156},
        {131, 123, 139}, {123, 117, 131}, {110, 104, 117},
    };
    for (uint32_t k = 0; k < 21; k++) {
        EXPECT_EQ(PitchTable[k], Positions[k][0]) << "position " << k << " natural";
        EXPECT_EQ(PitchTable[21 + k], Positions[k][1]) << "position " << k << " lowered";
        EXPECT_EQ(PitchTable[42 + k], Positions[k][2]) << "position " << k << " raised";
    }
    EXPECT_EQ(sizeof DurationTable / sizeof DurationTable[0], 16u);
    EXPECT_EQ(sizeof PitchTable / sizeof PitchTable[0], 63u);
}

TEST(TuneSounding, LengthsAtEveryKindOfTempo)
{
    static const struct {
        const char *Name;
        uint16_t Tempo, Factor;
        uint32_t QuarterMs, WholeMs, ThirtySecondMs, GapMs;
    } Cases[] = {
        {"tempo 0", 0, 301, 770, 3082, 96, 24},
        {"tempo 120, the worked example", 120, 181, 463, 1853, 57, 14},
        {"tempo 300", 300, 1, 2, 10, 0, 0},
        {"tempo 301 sounds everything for 0 ms", 301, 0, 0, 0, 0, 0},
        {"faster than 301 plays as 301", 9999, 0, 0, 0, 0, 0},
        {"negative tempo plays as 0", uint16_t(-999), 301, 770, 3082, 96, 24},
        {"minus one plays as 0", uint16_t(-1), 301, 770, 3082, 96, 24},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        uint16_t factor = TuneLengthFactor(c.Tempo);
        EXPECT_EQ(factor, c.Factor);
        TuneSound q, w, t;
        ASSERT_TRUE(TunePlanSound({4, 7}, factor, &q));
        ASSERT_TRUE(TunePlanSound({0, 7}, factor, &w));
        ASSERT_TRUE(TunePlanSound({9, 7}, factor, &t));
        EXPECT_EQ(q.DurationMs, c.QuarterMs);
        EXPECT_EQ(w.DurationMs, c.WholeMs);
        EXPECT_EQ(t.DurationMs, c.ThirtySecondMs);
        EXPECT_EQ(q.GapMs, c.GapMs);
        EXPECT_EQ(q.FrequencyHz, 392u);
    }
}

TEST(TuneSounding, EntriesOutsideTheTablesNeverReadOutsideThem)
{
    static const struct {
        const char *Name;
        TuneNote Note;
        uint32_t Sounded, Kind, FrequencyHz, DurationMs;
    } Cases[] = {
        {"note", {4, 0}, 1, TuneSoundNote, 784, 463},
        {"rest ignores its note index", {12, 9999}, 1, TuneSoundRest, 32767, 463},
        {"note index 63 sounds as a rest", {4, 63}, 1, TuneSoundBadPitch, 32767, 463},
        {"negative note index sounds as a rest", {4, uint16_t(-9)}, 1, TuneSoundBadPitch, 32767, 463},
        {"duration 16 is skipped", {16, 0}, 0, TuneSoundSkipped, 0, 0},
        {"negative duration is skipped", {uint16_t(-9), 0}, 0, TuneSoundSkipped, 0, 0},
    };
    for (const auto &c : Cases) {
        SCOPED_TRACE(c.Name);
        TuneSound s;
        EXPECT_EQ(TunePlanSound(c.Note, 181, &s), c.Sounded);
        EXPECT_EQ(s.Kind, c.Kind);
        EXPECT_EQ(s.FrequencyHz, c.FrequencyHz);
        EXPECT_EQ(s.DurationMs, c.DurationMs);
    }
}

} // namespace
