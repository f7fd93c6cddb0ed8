// Test support: the 20-note tune the schedule tests and the drift bench
// play, its ideal note starts, and the check that note starts keep them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

struct TuneSound {
    uint32_t FrequencyHz, DurationMs, GapMs;
    const char *NoteLine;   // the same note in a tune file: "DD NN"
};

// 20 notes at tempo 200: factor 301 - 200 = 101, each length units x 101 / 100
// ms, each gap 101 x 8 / 100 = 8 ms: eighth, sixteenth, thirty-second and
// dotted sixteenth notes (128, 64, 32, 96 units) on G5, E5, C5, A4.
inline std::vector<TuneSound> TwentyNoteTune()
{
    const uint32_t units[] = {128, 64, 32, 96};
    const uint32_t pitches[] = {784, 660, 523, 440};
    const char *lines[] = {"06 00", "08 02", "09 04", "07 06"};
    std::vector<TuneSound> tune;
    for (uint32_t i = 0; i < 20; i++)
        tune.push_back({pitches[i % 4], units[i % 4] * 101 / 100, 101 * 8 / 100, lines[i % 4]});
    return tune;
}
const int TwentyNoteTempo = 200;

inline std::vector<std::string> NoteLines(const std::vector<TuneSound> &tune)
{
    std::vector<std::string> lines;
    for (const TuneSound &s : tune)
        lines.push_back(s.NoteLine);
    return lines;
}

// Each note's start against its ideal time (the first note's start plus the
// lengths and gaps before it), in ms; empty unless every note was seen.
inline std::vector<double> StartErrorsMs(const std::vector<TuneSound> &tune, const std::vector<double> &startsMs)
{
    std::vector<double> errors;
    if (startsMs.size() != tune.size())
        return errors;
    double ideal = 0;
    for (size_t i = 0; i < tune.size(); i++) {
        errors.push_back(startsMs[i] - startsMs[0] - ideal);
        ideal += tune[i].DurationMs + tune[i].GapMs;
    }
    return errors;
}

// Truth value: every note within 1 ms of its time and the 20th within 2 ms.
// For back ends measured by sample positions, where nothing but a broken
// schedule moves a note.
inline bool KeepsTime(const std::vector<double> &errors)
{
    if (errors.size() != 20)
        return false;
    for (double e : errors)
        if (std::fabs(e) > 1.0)
            return false;
    return std::fabs(errors[19]) <= 2.0;
}

// Truth value: the errors do not add up. For back ends measured by the time
// each call began (log:), where any note may be late by a wake-up on a
// loaded machine: at least 15 notes and 3 of the last 5 within 1 ms, none
// beyond 20 ms. Errors that add up (a sleep per sound: about 0.2 ms a note)
// leave the tail late and fail.
inline bool KeepsTimeUnderLoad(const std::vector<double> &errors)
{
    if (errors.size() != 20)
        return false;
    int onTime = 0, tailOnTime = 0;
    for (size_t i = 0; i < errors.size(); i++) {
        if (std::fabs(errors[i]) > 20.0)
            return false;
        if (std::fabs(errors[i]) <= 1.0) {
            onTime++;
            tailOnTime += i >= 15;
        }
    }
    return onTime >= 15 && tailOnTime >= 3;
}

inline std::string DescribeErrors(const std::vector<double> &errors)
{
    std::string text;
    for (double e : errors) {
        char item[32];
        snprintf(item, sizeof item, " %.3f", e);
        text += item;
    }
    return text;
}

} // namespace testsupport
