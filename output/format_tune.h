// SPDX-License-Identifier: MIT
// The tune file format (".$$A") as pure functions: the two constant tables,
// the section parser over a source of lines, the name split at "+" or "|",
// and the plan of what the speaker sounds for one entry. Used by the tune
// loader, the tune tools and the fuzzers; no host calls, no globals but the
// tables.
#pragma once
#include <cstdint>
#include <cstdio>

#include "record/state.h"

extern const uint16_t DurationTable[16];
extern const uint16_t PitchTable[63];

enum : uint32_t {
    TuneLineReadBytes = 200,     // one read: at most 199 characters, up to and including the line feed
    TuneDurationCodes = 16,
    TunePitchCount = 63,
    TuneLastNoteCode = 9,        // codes above are rests
    TuneGapFactorPercent = 8,    // the gap after every sound: factor * 8 / 100 ms
    TuneMaxTempo = 301,
    TuneFileCapBytes = 1u << 20, // tune files are read up to 1 MiB
    TuneSilenceHz = 32767,       // a tone above hearing that serves as silence
};

// ---- Names ---------------------------------------------------------------------------

// Truth value: the sound file name names a tune file (".$$A" anywhere, any case).
uint32_t IsTuneFileName(const char *name);
// Splits `name` at its last "+", else its last "|": the path before it into
// `path`, the section after it into `section` (both 260 bytes, cut to fit).
// With no separator the whole name is the path and the section is empty.
void TuneSplitName(const char *name, char *path, char *section);

// ---- Parsing ---------------------------------------------------------------------------

// A source of lines read as fgets reads them: at most `sizeBytes` - 1 bytes,
// up to and including a line feed. 1 with a line in `buffer`, 0 at the end.
typedef uint32_t (*TuneLineReader)(void *context, char *buffer, uint32_t sizeBytes);

// Lines out of a text in memory.
struct TuneMemorySource {
    const char *Text;
    uint32_t LengthBytes;
    uint32_t OffsetBytes;   // start at 0
};
uint32_t TuneReadMemoryLine(void *context, char *buffer, uint32_t sizeBytes);
// Lines out of a stream; `context` is the FILE *.
uint32_t TuneReadStreamLine(void *context, char *buffer, uint32_t sizeBytes);

// The outcome of reading one section, as the loader stores it.
struct TuneSection {
    uint32_t Found;                   // 1: a header matched
    TuneNote Notes[TuneNoteCount];    // all 0 when nothing matched
    uint32_t NoteCount;               // 0 to 20, trailing rests dropped
    uint16_t Tempo;                   // as scanned, 0 when the tempo line holds no number
};

// Why the note lines of a matched section ended.
enum : uint32_t { TuneEndOfFile = 0, TuneEndHeader = 1, TuneEndFull = 2 };

// What the tools show about a parse: collected only when asked for.
struct TuneNoteLine {
    uint32_t LineNumber;              // in the file, from 1 (a long line read in parts counts each part)
    int32_t ScanCount;                // what the scan returned: -1 (nothing but blanks), 0, 1 or 2
    int32_t DurationValue;            // as scanned, before it is held in 16 bits
    int32_t NoteValue;
    char Text[TuneLineReadBytes];     // the line after the cut
};
enum : uint32_t { TuneListedSections = 16, TuneListedNameBytes = 64 };
struct TuneDiagnostics {
    uint32_t HeaderLine;              // line of the matched header, 0 when none
    char HeaderName[TuneLineReadBytes];
    uint32_t TempoLinePresent;        // 0: the file ended right after the header
    int32_t TempoScanCount;
    int32_t TempoValue;
    char TempoText[TuneLineReadBytes];
    uint32_t NoteLineCount;           // lines that filled an entry, 0 to 20
    TuneNoteLine Lines[TuneNoteCount];
    uint32_t EndReason;               // TuneEnd*
    uint32_t EndLine;                 // the header that ended the section
    uint32_t IgnoredLines;            // lines after the twentieth, up to the next header or the end
    uint32_t FirstIgnoredLine;
    uint32_t SectionCount;            // headers seen (all of them when nothing matched)
    char SectionNames[TuneListedSections][TuneListedNameBytes];
};

// Reads lines until the header named `wantedSection` (spaces around it
// ignored, letter case ignored; empty matches the first header), then its
// tempo line and up to 20 note lines, exactly as the loader must. With
// `diagnostics` given it also records what the tools report, and reads on
// past the twentieth line to count the lines that were ignored; the result in
// `section` is the same either way.
void TuneParse(TuneLineReader reader, void *context, const char *wantedSection, TuneSection *section,
               TuneDiagnostics *diagnostics);

// ---- Sounding --------------------------------------------------------------------------

// The length factor of a tempo: 301 - tempo, with the tempo read as the
// signed number its 4-character field holds (-999 to 9999) and clamped into
// 0..301, so that no tempo makes a note last longer than at tempo 0.
uint16_t TuneLengthFactor(uint16_t tempo);

enum : uint32_t {
    TuneSoundNote = 0,       // a note of the pitch table
    TuneSoundRest = 1,       // duration code 10 to 15
    TuneSoundBadPitch = 2,   // a note whose index is outside the pitch table: sounded as a rest of its length
    TuneSoundSkipped = 3,    // duration code outside the duration table: nothing sounded, no gap
};
struct TuneSound {
    uint32_t Kind;           // TuneSound*
    uint32_t FrequencyHz;    // 32767 for silence
    uint32_t DurationMs;
    uint32_t GapMs;          // silence after the sound
};
// What the speaker sounds for `note` at `factor`. Returns 1 when something is
// sounded (note or rest, then the gap), 0 when the entry is skipped.
uint32_t TunePlanSound(TuneNote note, uint16_t factor, TuneSound *sound);

// The name of a note index from the table's layout ("G5", "F#4/Gb4",
// "Fb4/E4"), or "?" outside the table. `out` of at least 16 bytes.
void TuneNoteName(uint32_t noteIndex, char *out);
