// SPDX-License-Identifier: MIT
// `tolv tune check` and `tolv tune render`. Both read the tune exactly as the
// service's loader does (the same parser over the same capped file open) and
// time it with the player's own plan of each sound, so what they show is
// what the speaker would sound, including the whole notes of 784 Hz that a
// short section is padded with.
#include "tools/tune_tools.h"

#include <sndfile.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/format_text.h"
#include "output/format_tune.h"
#include "platform/profile/files.h"

enum { TuneExitOk = 0, TuneExitProblems = 1, TuneExitUsage = 2 };
enum : uint32_t { RenderRateHz = 44100, RenderAmplitude = 8000 };

static void PrintUsage(void)
{
    fprintf(stderr,
            "usage: tolv tune check FILE[+SECTION]\n"
            "       tolv tune render FILE[+SECTION] OUT.wav\n"
            "FILE[+SECTION] is written as in a sound entry: the last \"+\" (else the last \"|\")\n"
            "separates the section name; without one the first section is used.\n"
            "check exits 0 when the tune sounds as written, 1 when it warns or cannot read\n"
            "the tune, 2 for bad usage. render exits 0 when the WAV file is written.\n");
}

// Reads the tune that `name` names. 1 when the file opened (section may still
// be missing), 0 when it cannot be opened.
static int ReadToolTune(const char *name, TuneSection *section, TuneDiagnostics *diagnostics, char *path,
                        char *sectionName)
{
    TuneSplitName(name, path, sectionName);
    FILE *file = FileOpenTextStream(path, TuneFileCapBytes);
    if (!file)
        return 0;
    TuneParse(TuneReadStreamLine, file, sectionName, section, diagnostics);
    fclose(file);
    return 1;
}

// Why the capped text open of `dosPath` failed, as a sentence fragment.
static void WhyNotOpened(const char *dosPath, char *why, size_t whySizeBytes)
{
    char mapped[4096];
    struct stat st;
    if (PathMap(dosPath, mapped, sizeof mapped) != HostOk)
        snprintf(why, whySizeBytes, "it names no file (an unmapped drive?)");
    else if (stat(mapped, &st) != 0)
        snprintf(why, whySizeBytes, "%.500s: %s", mapped, strerror(errno));
    else if (!S_ISREG(st.st_mode))
        snprintf(why, whySizeBytes, "%.500s is not a regular file", mapped);
    else
        snprintf(why, whySizeBytes, "%.500s cannot be read: %s", mapped, strerror(access(mapped, R_OK) ? errno : EIO));
}

__attribute__((format(printf, 2, 3))) static void Warn(int *warnings, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "warning: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    (*warnings)++;
}

static int CheckTune(const char *name)
{
    static TuneDiagnostics diag;
    TuneSection section;
    char path[TextBufferBytes], sectionName[TextBufferBytes];
    int warnings = 0;

    if (!IsTuneFileName(name))
        Warn(&warnings, "%s: no \".$$A\" in the name: the service would not take it for a tune", name);
    if (!ReadToolTune(name, &section, &diag, path, sectionName)) {
        char why[600];
        WhyNotOpened(path, why, sizeof why);
        fprintf(stderr, "error: %s: cannot open the tune file: %s\n", path, why);
        return TuneExitProblems;
    }
    if (!section.Found) {
        char wanted[TextBufferBytes];
        TextCopy(wanted, sizeof wanted, sectionName);
        TextTrimSpaces(wanted);
        if (diag.SectionCount == 0)
            fprintf(stderr, "error: %s: no section header (a line with \":\"): the service sounds nothing\n", path);
        else {
            fprintf(stderr, "error: %s: no section \"%s\": the service sounds nothing; sections:", path, wanted);
            for (uint32_t i = 0; i < diag.SectionCount; i++)
                fprintf(stderr, " \"%s\"", diag.SectionNames[i]);
            fprintf(stderr, "\n");
        }
        return TuneExitProblems;
    }

    uint16_t factor = TuneLengthFactor(section.Tempo);
    fprintf(stdout, "tune %s, section \"%s\" (line %u)\n", path, diag.HeaderName, diag.HeaderLine);
    if (!diag.TempoLinePresent)
        Warn(&warnings, "the file ends right after the header: tempo 0, 20 whole notes of 784 Hz");
    else if (diag.TempoScanCount < 1)
        Warn(&warnings, "line %u: tempo line \"%s\" holds no number: tempo 0", diag.HeaderLine + 1, diag.TempoText);
    else if (diag.TempoValue < 0 || diag.TempoValue > int32_t(TuneMaxTempo))
        Warn(&warnings, "tempo %d is outside 0..301: it plays as %u", diag.TempoValue, TuneMaxTempo - factor);
    fprintf(stdout, "tempo %d, length factor %u; whole note %u ms, gap %u ms\n",
            diag.TempoScanCount >= 1 ? diag.TempoValue : 0, factor, 1024u * factor / 100,
            uint32_t(factor) * TuneGapFactorPercent / 100);

    fprintf(stdout, "   #  line  code  note  sound             Hz      ms    gap\n");
    uint64_t totalMs = 0;
    for (uint32_t i = 0; i < section.NoteCount; i++) {
        TuneNote note = section.Notes[i];
        TuneSound sound;
        uint32_t sounded = TunePlanSound(note, factor, &sound);
        char label[32], line[16];
        if (i < diag.NoteLineCount)
            snprintf(line, sizeof line, "%u", diag.Lines[i].LineNumber);
        else
            snprintf(line, sizeof line, "-");
        if (sound.Kind == TuneSoundNote)
            TuneNoteName(note.NoteIndex, label);
        else if (sound.Kind == TuneSoundRest)
            snprintf(label, sizeof label, "rest");
        else if (sound.Kind == TuneSoundBadPitch)
            snprintf(label, sizeof label, "rest (bad note)");
        else
            snprintf(label, sizeof label, "skipped");
        char hz[16];
        snprintf(hz, sizeof hz, sound.FrequencyHz == TuneSilenceHz ? "-" : "%u", sound.FrequencyHz);
        if (sounded)
            fprintf(stdout, "  %2u  %4s  %4d  %4d  %-15s %5s  %6u  %5u\n", i + 1, line, int16_t(note.DurationCode),
                    int16_t(note.NoteIndex), label, hz, sound.DurationMs, sound.GapMs);
        else
            fprintf(stdout, "  %2u  %4s  %4d  %4d  %-15s %5s  %6s  %5s\n", i + 1, line, int16_t(note.DurationCode),
                    int16_t(note.NoteIndex), label, "-", "-", "-");
        totalMs += uint64_t(sound.DurationMs) + sound.GapMs;
    }
    fprintf(stdout, "%u sounds (%u trailing rests dropped), total %llu ms\n", section.NoteCount,
            TuneNoteCount - section.NoteCount, (unsigned long long)totalMs);

    for (uint32_t i = 0; i < diag.NoteLineCount; i++) {
        const TuneNoteLine *l = &diag.Lines[i];
        if (l->ScanCount < 1)
            Warn(&warnings, "line %u: \"%s\" holds no duration code: a whole note of 784 Hz", l->LineNumber, l->Text);
        else if (l->ScanCount < 2 && l->DurationValue >= 0 && l->DurationValue <= int32_t(TuneLastNoteCode))
            Warn(&warnings, "line %u: no note index: note index 0 (G5, 784 Hz)", l->LineNumber);
        if (l->ScanCount >= 1 && (l->DurationValue < 0 || l->DurationValue >= int32_t(TuneDurationCodes)))
            Warn(&warnings, "line %u: duration code %d is outside 0..15: the entry is skipped", l->LineNumber,
                 l->DurationValue);
        else if (l->ScanCount >= 2 && l->DurationValue <= int32_t(TuneLastNoteCode) &&
                 (l->NoteValue < 0 || l->NoteValue >= int32_t(TunePitchCount)))
            Warn(&warnings, "line %u: note index %d is outside 0..62: it sounds as a rest", l->LineNumber, l->NoteValue);
    }
    if (diag.NoteLineCount < TuneNoteCount) {
        if (diag.EndReason == TuneEndHeader)
            fprintf(stdout, "note: the section ends at line %u, which holds \":\"\n", diag.EndLine);
        Warn(&warnings,
             "the section has %u note lines, not 20: it ends in %u whole notes of 784 Hz "
             "(fill it to 20 lines with rests)",
             diag.NoteLineCount, TuneNoteCount - diag.NoteLineCount);
    }
    if (diag.IgnoredLines)
        Warn(&warnings, "%u lines after the twentieth note line are ignored (from line %u)", diag.IgnoredLines,
             diag.FirstIgnoredLine);
    if (section.NoteCount == 0)
        Warn(&warnings, "the section holds only rests: the service sounds nothing");
    return warnings ? TuneExitProblems : TuneExitOk;
}

// Appends `durationMs` of a square wave at `frequencyHz` (silence for the
// silent tone) to the file.
static int RenderTone(SNDFILE *out, uint32_t frequencyHz, uint32_t durationMs, uint64_t *elapsedMs)
{
    uint64_t first = *elapsedMs * RenderRateHz / 1000;
    *elapsedMs += durationMs;
    uint64_t last = *elapsedMs * RenderRateHz / 1000;
    short block[4096];
    uint64_t j = 0, count = last - first;
    while (j < count) {
        uint32_t n = 0;
        for (; n < 4096 && j < count; n++, j++) {
            short value = 0;
            if (frequencyHz != TuneSilenceHz && frequencyHz != 0)
                value = ((j * 2 * frequencyHz) / RenderRateHz) % 2 == 0 ? short(RenderAmplitude)
                                                                         : short(-int(RenderAmplitude));
            block[n] = value;
        }
        if (sf_write_short(out, block, n) != sf_count_t(n))
            return 0;
    }
    return 1;
}

static int RenderTune(const char *name, const char *outPath)
{
    TuneSection section;
    char path[TextBufferBytes], sectionName[TextBufferBytes];
    if (!ReadToolTune(name, &section, nullptr, path, sectionName)) {
        char why[600];
        WhyNotOpened(path, why, sizeof why);
        fprintf(stderr, "tolv: %s: cannot open the tune file: %s\n", path, why);
        return TuneExitProblems;
    }
    if (section.NoteCount == 0) {
        fprintf(stderr, "tolv: %s: %s: the service sounds nothing\n", name,
                section.Found ? "the section holds only rests" : "no such section");
        return TuneExitProblems;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = RenderRateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A rendered file is the user's own, not private: the umask decides.
    int32_t fd = -1;
    char refused[512] = "";
    uint32_t opened = FileOpenForWrite(outPath, FileWriteShared, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd, refused,
                                       sizeof refused);
    if (opened != HostOk) {
        fprintf(stderr, "tolv: %s: %s%s%s\n", outPath, HostResultText(opened), refused[0] ? ": " : "", refused);
        return TuneExitProblems;
    }
    SNDFILE *out = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!out) {
        fprintf(stderr, "tolv: %s: %s\n", outPath, sf_strerror(nullptr));
        close(fd);
        return TuneExitProblems;
    }
    uint16_t factor = TuneLengthFactor(section.Tempo);
    uint64_t elapsedMs = 0;
    int ok = 1;
    for (uint32_t i = 0; i < section.NoteCount && ok; i++) {
        TuneSound sound;
        if (!TunePlanSound(section.Notes[i], factor, &sound))
            continue;
        ok = RenderTone(out, sound.FrequencyHz, sound.DurationMs, &elapsedMs) &&
             RenderTone(out, TuneSilenceHz, sound.GapMs, &elapsedMs);
    }
    if (sf_close(out) != 0)
        ok = 0;
    if (!ok) {
        fprintf(stderr, "tolv: %s: cannot write\n", outPath);
        return TuneExitProblems;
    }
    fprintf(stdout, "wrote %llu ms to %s\n", (unsigned long long)elapsedMs, outPath);
    return TuneExitOk;
}

int TuneCommand(int argc, char **argv)
{
    TextInitCodePage();
    if (argc == 2 && strcmp(argv[0], "check") == 0)
        return CheckTune(argv[1]);
    if (argc == 3 && strcmp(argv[0], "render") == 0)
        return RenderTune(argv[1], argv[2]);
    PrintUsage();
    return TuneExitUsage;
}
