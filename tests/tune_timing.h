// SPDX-License-Identifier: MIT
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

// How much later (in ms) each note began after the one before it than the
// tune asks for: errors[i] - errors[i - 1], 19 steps for 20 notes.
inline std::vector<double> StepErrorsMs(const std::vector<double> &errors)
{
    std::vector<double> steps;
    for (size_t i = 1; i < errors.size(); i++)
        steps.push_back(errors[i] - errors[i - 1]);
    return steps;
}

// Truth value, for back ends measured by sample positions: the notes follow
// one another on the exact frame, so errors cannot add up. A schedule that
// waits from each call's own time puts each note a wake-up late (at least
// the timer slack, 50 us, more than two frames) on every step; a loaded
// machine can only spoil a step now and then (a caller more than the chain
// slack late, an under-run), which moves the rest of the tune as a whole.
// So: no note early, and at least 15 of the 19 steps exact to half a frame
// at 48 kHz. The 1 ms figure itself is the drift bench's to measure.
inline bool KeepsTime(const std::vector<double> &errors)
{
    if (errors.size() != 20)
        return false;
    const double halfFrameMs = 0.5 / 48.0;
    int exact = 0;
    for (double step : StepErrorsMs(errors)) {
        if (step < -halfFrameMs)
            return false;
        exact += std::fabs(step) < halfFrameMs;
    }
    return exact >= 15;
}

// Truth value, for back ends measured by the time each call began (log:),
// where any note may be late by a wake-up: the schedule catches up. A note
// late by a wake-up is followed by one that starts less than the tune's step
// after it, back on the schedule; a sleep per sound never wakes early, so
// there every step is at least the tune's step and lateness adds up. So: no
// note before its time (1 ms for the clock reads), and at least 3 of the 19
// steps shorter than the tune's (about half are when wake-ups jitter).
inline bool KeepsTimeUnderLoad(const std::vector<double> &errors)
{
    if (errors.size() != 20)
        return false;
    for (double e : errors)
        if (e < -1.0)
            return false;
    int caughtUp = 0;
    for (double step : StepErrorsMs(errors))
        caughtUp += step < 0;
    return caughtUp >= 3;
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
