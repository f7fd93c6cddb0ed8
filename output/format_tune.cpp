// SPDX-License-Identifier: MIT
// Tune files: the constant tables and the parser of one section. The scans
// are the C library's own formatted scans with the file format's two
// patterns, so that every odd line reads exactly as the format defines it.
#include "output/format_tune.h"

#include <cstring>

#include "config/format_text.h"

// Lengths in tune units; 1024 is a whole note. Codes 10 to 15 are rests.
const uint16_t DurationTable[16] = {
    1024, 768, 512, 384, 256, 192, 128, 96, 64, 32,   // whole note to thirty-second note
    1024, 512, 256, 128, 64, 32,                      // whole rest to thirty-second rest
};

// Hz by note index: 0-20 the staff positions G5 down to A2 natural, 21-41 the
// same positions lowered a semitone, 42-62 raised. The values are the
// table's own, not an equal-temperament formula (E5 is 660, D5 588).
const uint16_t PitchTable[63] = {
    784, 698, 660, 588, 523, 494, 440, 392, 349, 330, 294, 262, 247, 220, 196, 175, 165, 147, 131, 123, 110,
    740, 660, 622, 554, 494, 466, 415, 370, 330, 311, 277, 247, 233, 208, 185, 165, 156, 139, 123, 117, 104,
    830, 740, 698, 622, 554, 523, 466, 415, 370, 349, 311, 277, 262, 233, 208, 185, 175, 156, 139, 131, 117,
};

// ---- Names ---------------------------------------------------------------------------

uint32_t IsTuneFileName(const char *name) { return name[0] != 0 && TextContainsNoCase(name, ".$$A"); }

void TuneSplitName(const char *name, char *path, char *section)
{
    const char *separator = TextFindLastChar(name, '+');
    if (!separator)
        separator = TextFindLastChar(name, '|');
    if (!separator) {
        TextCopy(path, TextBufferBytes, name);
        section[0] = 0;
        return;
    }
    char staging[TextBufferBytes * 2];
    size_t length = size_t(separator - name);
    if (length > sizeof staging - 1)
        length = sizeof staging - 1;
    memcpy(staging, name, length);
    staging[length] = 0;
    TextCopy(path, TextBufferBytes, staging);
    TextCopy(section, TextBufferBytes, separator + 1);
}

// ---- Line sources ----------------------------------------------------------------------

uint32_t TuneReadMemoryLine(void *context, char *buffer, uint32_t sizeBytes)
{
    TuneMemorySource *source = (TuneMemorySource *)context;
    if (sizeBytes < 2 || source->OffsetBytes >= source->LengthBytes)
        return 0;
    uint32_t n = 0;
    while (n + 1 < sizeBytes && source->OffsetBytes < source->LengthBytes) {
        char c = source->Text[source->OffsetBytes++];
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return 1;
}

uint32_t TuneReadStreamLine(void *context, char *buffer, uint32_t sizeBytes)
{
    return fgets(buffer, int(sizeBytes), (FILE *)context) != nullptr;
}

// ---- Parsing ---------------------------------------------------------------------------

// Cuts a line at its first carriage return, then at its first line feed.
static void CutLine(char *line)
{
    char *cr = (char *)TextFindChar(line, '\r');
    if (cr)
        *cr = 0;
    char *lf = (char *)TextFindChar(line, '\n');
    if (lf)
        *lf = 0;
}

// The name of a header line (one that holds ":"): after the first ":", cut at
// the first "|" after it, spaces trimmed. `out` of TuneLineReadBytes.
static void HeaderName(const char *line, char *out)
{
    const char *colon = TextFindChar(line, ':');
    TextCopy(out, TuneLineReadBytes, colon + 1);
    char *bar = (char *)TextFindChar(out, '|');
    if (bar)
        *bar = 0;
    TextTrimSpaces(out);
}

static uint32_t ReadLine(TuneLineReader reader, void *context, char *line, uint32_t *lineNumber)
{
    line[0] = 0;
    if (!reader(context, line, TuneLineReadBytes))
        return 0;
    line[TuneLineReadBytes - 1] = 0;
    (*lineNumber)++;
    return 1;
}

void TuneParse(TuneLineReader reader, void *context, const char *wantedSection, TuneSection *section,
               TuneDiagnostics *diagnostics)
{
    memset(section, 0, sizeof *section);
    if (diagnostics)
        memset(diagnostics, 0, sizeof *diagnostics);

    char wanted[TextBufferBytes];
    TextCopy(wanted, sizeof wanted, wantedSection);
    TextTrimSpaces(wanted);

    char line[TuneLineReadBytes], name[TuneLineReadBytes];
    uint32_t lineNumber = 0;
    for (;;) {
        if (!ReadLine(reader, context, line, &lineNumber))
            return;   // no header matched: nothing found, count 0
        CutLine(line);
        if (!TextFindChar(line, ':'))
            continue;
        HeaderName(line, name);
        if (diagnostics && diagnostics->SectionCount < TuneListedSections)
            TextCopy(diagnostics->SectionNames[diagnostics->SectionCount++], TuneListedNameBytes, name);
        if (wanted[0] == 0 || TextEqualNoCase(name, wanted))
            break;
    }
    section->Found = 1;
    if (diagnostics) {
        diagnostics->HeaderLine = lineNumber;
        TextCopy(diagnostics->HeaderName, TuneLineReadBytes, name);
    }

    // The tempo line is whatever follows the header, a header included.
    if (ReadLine(reader, context, line, &lineNumber)) {
        CutLine(line);
        int tempo = 0;
        int scanned = sscanf(line, "%04d|", &tempo);
        section->Tempo = uint16_t(tempo);
        if (diagnostics) {
            diagnostics->TempoLinePresent = 1;
            diagnostics->TempoScanCount = scanned;
            diagnostics->TempoValue = tempo;
            TextCopy(diagnostics->TempoText, TuneLineReadBytes, line);
        }
    }

    uint32_t counter = 0;
    uint32_t endReason = TuneEndOfFile;
    while (counter < TuneNoteCount) {
        if (!ReadLine(reader, context, line, &lineNumber))
            break;
        // The ":" test looks at the line before it is cut.
        if (TextFindChar(line, ':')) {
            endReason = TuneEndHeader;
            break;
        }
        CutLine(line);
        int duration = 0, note = 0;
        int scanned = sscanf(line, "%02d %02d|", &duration, &note);
        section->Notes[counter].DurationCode = uint16_t(duration);
        section->Notes[counter].NoteIndex = uint16_t(note);
        if (diagnostics) {
            TuneNoteLine *info = &diagnostics->Lines[counter];
            info->LineNumber = lineNumber;
            info->ScanCount = scanned;
            info->DurationValue = duration;
            info->NoteValue = note;
            TextCopy(info->Text, TuneLineReadBytes, line);
        }
        counter++;
    }
    if (counter == TuneNoteCount)
        endReason = TuneEndFull;

    uint32_t count = TuneNoteCount;
    while (count > 0 && section->Notes[count - 1].DurationCode > TuneLastNoteCode)
        count--;
    section->NoteCount = count;

    if (!diagnostics)
        return;
    diagnostics->NoteLineCount = counter;
    diagnostics->EndReason = endReason;
    if (endReason == TuneEndHeader)
        diagnostics->EndLine = lineNumber;
    if (endReason == TuneEndFull) {
        // Only the tools look past the twentieth line, to say what was ignored.
        // Blank lines between sections are layout, not lost notes.
        while (ReadLine(reader, context, line, &lineNumber) && !TextFindChar(line, ':')) {
            CutLine(line);
            if (line[strspn(line, " \t")] == 0)
                continue;
            if (diagnostics->IgnoredLines++ == 0)
                diagnostics->FirstIgnoredLine = lineNumber;
        }
    }
}

// ---- Sounding --------------------------------------------------------------------------

uint16_t TuneLengthFactor(uint16_t tempo)
{
    int32_t value = int16_t(tempo);
    if (value < 0)
        value = 0;
    if (value > int32_t(TuneMaxTempo))
        value = TuneMaxTempo;
    return uint16_t(TuneMaxTempo - uint32_t(value));
}

uint32_t TunePlanSound(TuneNote note, uint16_t factor, TuneSound *sound)
{
    memset(sound, 0, sizeof *sound);
    if (note.DurationCode >= TuneDurationCodes) {
        sound->Kind = TuneSoundSkipped;
        return 0;
    }
    sound->DurationMs = uint32_t(DurationTable[note.DurationCode]) * factor / 100;
    sound->GapMs = uint32_t(factor) * TuneGapFactorPercent / 100;
    sound->FrequencyHz = TuneSilenceHz;
    if (note.DurationCode > TuneLastNoteCode)
        sound->Kind = TuneSoundRest;
    else if (note.NoteIndex >= TunePitchCount)
        sound->Kind = TuneSoundBadPitch;
    else {
        sound->Kind = TuneSoundNote;
        sound->FrequencyHz = PitchTable[note.NoteIndex];
    }
    return 1;
}

void TuneNoteName(uint32_t noteIndex, char *out)
{
    if (noteIndex >= TunePitchCount) {
        strcpy(out, "?");
        return;
    }
    // Staff positions from G5 down: letter and octave of each natural.
    static const char Letters[7] = {'G', 'F', 'E', 'D', 'C', 'B', 'A'};
    static const int SemitoneOf[7] = {7, 5, 4, 2, 0, 11, 9};   // within the octave, from C
    static const char *SharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    static const char *FlatNames[12] = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
    uint32_t position = noteIndex % 21, alteration = noteIndex / 21;   // 0 natural, 1 lowered, 2 raised
    uint32_t letter = position % 7;
    // G5 F5 E5 D5 C5 then B4 ...: the octave drops after each C.
    int octave = 5 - int((position + 2) / 7);
    int midi = 12 * (octave + 1) + SemitoneOf[letter];
    if (alteration == 0) {
        snprintf(out, 16, "%c%d", Letters[letter], octave);
        return;
    }
    int sounding = alteration == 1 ? midi - 1 : midi + 1;
    const char *other = alteration == 1 ? SharpNames[sounding % 12] : FlatNames[sounding % 12];
    snprintf(out, 16, "%c%s%d/%s%d", Letters[letter], alteration == 1 ? "b" : "#", octave, other,
             sounding / 12 - 1);
}
