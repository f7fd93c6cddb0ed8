// SPDX-License-Identifier: MIT
// How fast `tolv shell` goes when a service manager stops it, and how fast
// a new one takes over from a killed one. The real shell plays on the paced
// test PCM (real-time pace) and its tunes go to the log: speaker; the peer is
// aplay playing the same 12 s wave on the same PCM and stopped the same way.
// Single sounds longer than the stop's bound (a whole note at tempo 0, a
// 5000 ms fallback tone) go to log: or, as a speaker, to the paced PCM.
// Each round runs every case once, interleaved, so a slow moment of the
// machine touches them alike. Prints medians, the slowest round and the
// ratios to aplay's stop.
//   bench_stop [ROUNDS]   (default 15)
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "tests/alsa_paced.h"
#include "tests/support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

TestSession *Session;
PacedPcm *Pcm;
std::string LongWave;

int64_t MsSince(int64_t startNs) { return (MonotonicNs() - startNs) / 1000000; }

bool WaitUntil(bool (*done)(void *), void *arg, int timeoutMs)
{
    int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
    while (!done(arg)) {
        if (MonotonicNs() > end)
            return false;
        usleep(2000);
    }
    return true;
}

bool Sounding(void *) { return !Pcm->EventsOf("sound").empty(); }
// A tone of at least 3 s is in the speaker's log.
bool LongToneLogged(void *)
{
    for (const Tone &t : ReadTones(Session->SpeakerLog))
        if (t.DurationMs >= 3000 && t.FrequencyHz != 32767)
            return true;
    return false;
}
bool TuneSounding(void *)
{
    size_t n = 0;
    for (const Tone &t : ReadTones(Session->SpeakerLog))
        n += t.FrequencyHz == 660;
    return n >= 2;
}

// A 12 s 440 Hz mono 16-bit WAV at 8000 Hz, written by hand.
bool WriteLongWave(const std::string &path)
{
    const uint32_t frames = 8000 * 12;
    std::string bytes;
    auto word = [&bytes](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    word(36 + frames * 2, 4);
    bytes += "WAVEfmt ";
    word(16, 4), word(1, 2), word(1, 2), word(8000, 4), word(16000, 4), word(2, 2), word(16, 2);
    bytes += "data";
    word(frames * 2, 4);
    for (uint32_t i = 0; i < frames; i++)
        word(uint32_t(uint16_t(int16_t(8000 * sin(2 * M_PI * 440 * double(i) / 8000)))), 2);
    WriteFile(path, bytes);
    return ReadFile(path).size() == bytes.size();
}

// Starts `tolv shell`; 1 once it is ready.
bool StartShell(Child &shell, const std::vector<std::string> &env = {})
{
    Spawn(shell, {BinPath("tolv"), "shell"}, env);
    return shell.WaitForShellReady(20000);
}

// Ms from SIGTERM to the exit, -1 when the process failed or did not end.
int64_t Stop(Child &child)
{
    int64_t start = MonotonicNs();
    Signal(child, SIGTERM);
    int status = child.Wait(30000);
    return status == 0 || status == 128 + SIGTERM || status == 1 ? MsSince(start) : -1;
}

// One case of one round: ms, or -1 when it could not be measured.
int64_t ShellIdle()
{
    Child shell;
    return StartShell(shell) ? Stop(shell) : -1;
}

int64_t ShellAlarm(const char *code, bool (*playing)(void *), const std::vector<std::string> &env = {})
{
    Pcm->Clear();
    unlink(Session->SpeakerLog.c_str());
    Child shell;
    if (!StartShell(shell, env) || Run({BinPath("tolv"), "alarm", code}) != 0 || !WaitUntil(playing, nullptr, 5000))
        return -1;
    // Somewhere inside the play or the note, not just at its start.
    usleep(useconds_t(50000 + (MonotonicNs() / 1000) % 300000));
    return Stop(shell);
}

int64_t AplayStop()
{
    Pcm->Clear();
    Child aplay;
    Spawn(aplay, {"/usr/bin/aplay", "-q", "-D", Pcm->Name, LongWave});
    if (!WaitUntil(Sounding, nullptr, 5000))
        return -1;
    usleep(useconds_t(50000 + (MonotonicNs() / 1000) % 300000));
    return Stop(aplay);
}

// From SIGKILL of a running service to a new shell's "ready".
int64_t RestartAfterKill()
{
    Child first, second;
    if (!StartShell(first))
        return -1;
    int64_t start = MonotonicNs();
    Signal(first, SIGKILL);
    first.Wait(10000);
    if (!StartShell(second))
        return -1;
    int64_t ms = MsSince(start);
    Stop(second);
    return ms;
}

int64_t FreshStart()
{
    Child shell;
    int64_t start = MonotonicNs();
    if (!StartShell(shell))
        return -1;
    int64_t ms = MsSince(start);
    Stop(shell);
    return ms;
}

struct Case {
    const char *Name;
    int64_t (*Measure)(void);
    std::vector<int64_t> Ms;
    int Cut = -1;   // rounds in which the long sound was cut; -1 not a long sound
};

int64_t WaveCase() { return ShellAlarm("10", Sounding); }
int64_t TuneCase() { return ShellAlarm("11", TuneSounding); }
// Whether the last long sound was cut at the stop: 1, 0, or -1 (not a long sound).
int LastCut = -1;

int64_t LogLongCase(const char *code)
{
    int64_t ms = ShellAlarm(code, LongToneLogged);
    LastCut = 0;
    for (const Tone &t : ReadTones(Session->SpeakerLog))
        LastCut |= t.CutNs != 0;
    return ms;
}
int64_t WholeNoteCase() { return LogLongCase("12"); }
int64_t FallbackCase() { return LogLongCase("2"); }
int64_t FallbackAlsaCase()
{
    int64_t ms = ShellAlarm("2", Sounding, {"TOLV_SPEAKER=alsa:" + Pcm->Name});
    // Stopped with well under the tone's 240000 frames consumed.
    std::vector<PacedEvent> stops = Pcm->EventsOf("stop");
    LastCut = !stops.empty() && stops.front().Pos < 48000 * 2;
    return ms;
}

double Median(std::vector<int64_t> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return double(v[v.size() / 2]);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    Session = new TestSession;
    Pcm = new PacedPcm(Session->Root);
    setenv("TOLV_AUDIO", ("alsa:" + Pcm->Name).c_str(), 1);
    LongWave = Session->DriveC("LONG.WAV");
    if (!WriteLongWave(LongWave)) {
        fprintf(stderr, "bench_stop: cannot write %s\n", LongWave.c_str());
        return 1;
    }
    std::vector<std::string> notes(20, "04 02");   // E5 quarter notes, 399 ms each at tempo 145
    WriteFile(Session->DriveC("TUNES.$$A"),
              TuneSectionText("Long", 145, notes) + TuneSectionText("Whole", 0, {"00 02", "00 02"}));
    WriteFile(Session->DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n"
                                           "10=C:\\LONG.WAV#wave#70\n11=C:\\TUNES.$$A+Long#tune#70\n"
                                           "12=C:\\TUNES.$$A+Whole#whole#70\n");
    // Code 2 has nothing configured: its fallback tone lasts the longest allowed.
    WriteFile(Session->Prefix + "/system.ini", "[System]\nAlarmsEnabled=1\nErrorDuration=5000\n");

    Case cases[] = {
        {"aplay: SIGTERM mid-wave to exit (peer)", AplayStop, {}},
        {"tolv shell: SIGTERM while idle to exit", ShellIdle, {}},
        {"tolv shell: SIGTERM mid 12 s wave to exit", WaveCase, {}},
        {"tolv shell: SIGTERM mid-tune (399 ms notes) to exit", TuneCase, {}},
        {"tolv shell: SIGTERM mid whole note, tempo 0 (3082 ms), log:", WholeNoteCase, {}},
        {"tolv shell: SIGTERM mid 5000 ms fallback tone, log:", FallbackCase, {}},
        {"tolv shell: SIGTERM mid 5000 ms fallback tone, alsa", FallbackAlsaCase, {}},
        {"tolv shell: start to ready, fresh session record", FreshStart, {}},
        {"tolv shell: SIGKILL of a service to a new one's ready", RestartAfterKill, {}},
    };
    int failures = 0;
    for (int r = 0; r < rounds; r++)
        for (Case &c : cases) {
            LastCut = -1;
            int64_t ms = c.Measure();
            if (LastCut >= 0)
                c.Cut = (c.Cut < 0 ? 0 : c.Cut) + LastCut;
            if (ms < 0)
                failures++;
            else
                c.Ms.push_back(ms);
        }

    const size_t firstStart = 7;   // the start cases follow the stop cases
    double aplay = Median(cases[0].Ms), fresh = Median(cases[firstStart].Ms);
    printf("\n%-62s %9s %9s %8s %14s\n", "case", "median ms", "max ms", "ratio", "sound cut");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        double median = Median(c.Ms);
        int64_t slowest = c.Ms.empty() ? -1 : *std::max_element(c.Ms.begin(), c.Ms.end());
        double base = i < firstStart ? aplay : fresh;
        const char *of = i < firstStart ? "x aplay" : "x fresh";
        char cut[32] = "";
        if (c.Cut >= 0)
            snprintf(cut, sizeof cut, "%d of %d", c.Cut, rounds);
        printf("%-62s %9.0f %9lld %6.2f %s %9s\n", c.Name, median, (long long)slowest, median / base, of, cut);
    }
    printf("rounds %d, cases that could not be measured: %d\n", rounds, failures);
    delete Pcm;
    delete Session;
    return failures == 0 ? 0 : 1;
}
