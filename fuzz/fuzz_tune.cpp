// SPDX-License-Identifier: MIT
// Fuzzes the tune file parser over arbitrary text: the section search, the
// scans, the trailing-rest count, the diagnostics the tools use and the plan
// of every sound. Aborts when the two parse modes disagree or a count or
// length breaks its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/format_text.h"
#include "output/format_tune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *CodeSets[] = {"UTF-8", "SHIFT_JIS", "GBK", "GB18030"};
    TextSetCodeSet(CodeSets[data[0] % 4]);
    // The second byte tells how many bytes of the rest form the wanted name.
    size_t nameLength = data[1] % 32;
    if (nameLength > size - 2)
        nameLength = size - 2;
    char name[TextBufferBytes];
    memcpy(name, data + 2, nameLength);
    name[nameLength] = 0;
    const char *text = reinterpret_cast<const char *>(data + 2 + nameLength);
    uint32_t textLength = uint32_t(size - 2 - nameLength);

    char path[TextBufferBytes], section[TextBufferBytes];
    TuneSplitName(name, path, section);
    IsTuneFileName(name);

    TuneMemorySource plainSource{text, textLength, 0};
    TuneSection plain;
    TuneParse(TuneReadMemoryLine, &plainSource, section, &plain, nullptr);

    static TuneDiagnostics diagnostics;
    TuneMemorySource diagSource{text, textLength, 0};
    TuneSection checked;
    TuneParse(TuneReadMemoryLine, &diagSource, section, &checked, &diagnostics);

    if (plain.NoteCount > TuneNoteCount || plain.Found != checked.Found || plain.NoteCount != checked.NoteCount ||
        plain.Tempo != checked.Tempo || memcmp(plain.Notes, checked.Notes, sizeof plain.Notes) != 0)
        abort();
    if (diagnostics.NoteLineCount > TuneNoteCount || diagnostics.SectionCount > TuneListedSections)
        abort();

    uint16_t factor = TuneLengthFactor(plain.Tempo);
    if (factor > TuneMaxTempo)
        abort();
    for (uint32_t i = 0; i < plain.NoteCount; i++) {
        TuneSound sound;
        if (TunePlanSound(plain.Notes[i], factor, &sound) && sound.DurationMs > 1024u * TuneMaxTempo / 100)
            abort();
        char label[16];
        TuneNoteName(plain.Notes[i].NoteIndex, label);
    }
    return 0;
}
