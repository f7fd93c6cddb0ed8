// SPDX-License-Identifier: MIT
// Tune drift: how far a 20-note tune's note starts fall from their ideal
// times (the first note's start plus the lengths and gaps before), on the
// speaker's log:, alsa (the paced test PCM) and pulse (a private server's
// pipe sink) back ends, against the way each was timed before: a sleep per
// sound measured from the moment of the call (log), and a stream drained and
// restarted per tone (alsa). Runs are interleaved; the table gives the
// median over the rounds of the worst note's error and of the 20th note's,
// and the ratio of the old way's 20th-note error to TOLV's.
//
// Usage: bench_tune_drift [ROUNDS]   (default 5)
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/speaker/speaker.h"
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/support.h"
#include "tests/tune_timing.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

using namespace testsupport;

namespace {

void PlayWithSpeaker(const std::vector<TuneSound> &tune)
{
    for (const TuneSound &s : tune) {
        SpeakerBeep(s.FrequencyHz, s.DurationMs);
        SpeakerBeep(SpeakerSilenceHz, s.GapMs);
    }
}

// The old log: speaker: each sound timed from the moment of its call.
void PlayLogSleepPerSound(const std::vector<TuneSound> &tune, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    auto sound = [&](uint32_t hz, uint32_t ms) {
        int64_t start = MonotonicNs();
        fprintf(f, "%lld %u %u\n", (long long)start, hz, ms);
        fflush(f);
        int64_t end = start + int64_t(ms) * 1000000;
        timespec ts = {time_t(end / 1000000000), long(end % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    };
    for (const TuneSound &s : tune) {
        sound(s.FrequencyHz, s.DurationMs);
        sound(SpeakerSilenceHz, s.GapMs);
    }
    fclose(f);
}

// The old alsa speaker: 60 ms of latency set up once, each tone written and
// drained, each silence waited out, every sound lasting at least its time.
void PlayAlsaDrainPerTone(const std::vector<TuneSound> &tune, const char *pcmName)
{
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, pcmName, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return;
    snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1, 40000);
    std::vector<int16_t> samples;
    auto sound = [&](uint32_t hz, uint32_t ms) {
        int64_t end = MonotonicNs() + int64_t(ms) * 1000000;
        if (hz != SpeakerSilenceHz) {
            samples.assign(size_t(ms) * 48, 0);
            uint32_t half = 48000 / hz / 2;
            for (size_t i = 0; i < samples.size(); i++)
                samples[i] = (i / half) % 2 ? -8000 : 8000;
            snd_pcm_prepare(pcm);
            for (size_t done = 0; done < samples.size();) {
                snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
                if (n < 0)
                    n = snd_pcm_recover(pcm, int(n), 1);
                if (n < 0)
                    break;
                done += size_t(n);
            }
            snd_pcm_drain(pcm);
        }
        timespec ts = {time_t(end / 1000000000), long(end % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    };
    for (const TuneSound &s : tune) {
        sound(s.FrequencyHz, s.DurationMs);
        sound(SpeakerSilenceHz, s.GapMs);
    }
    snd_pcm_close(pcm);
}

// Worst and 20th note errors in ms of the note starts `startsMs`; both NaN
// when not every note was seen.
struct Drift {
    double WorstMs = NAN, LastMs = NAN;
};

Drift DriftOf(const std::vector<TuneSound> &tune, const std::vector<double> &startsMs)
{
    Drift d;
    std::vector<double> errors = StartErrorsMs(tune, startsMs);
    if (errors.empty())
        return d;
    d.WorstMs = 0;
    for (double e : errors)
        d.WorstMs = std::max(d.WorstMs, std::fabs(e));
    d.LastMs = errors.back();
    return d;
}

std::vector<double> LogStarts(const std::string &path)
{
    std::vector<double> starts;
    for (const Tone &t : ReadTones(path))
        if (t.FrequencyHz != SpeakerSilenceHz)
            starts.push_back(double(t.StartNs) / 1e6);
    return starts;
}

std::vector<double> PacedStarts(const PacedPcm &pcm)
{
    pcm.WaitFor("sound", 20, 3000);
    usleep(200000);
    std::vector<double> starts;
    for (const PacedEvent &e : pcm.EventsOf("sound"))
        starts.push_back(double(e.TimeNs) / 1e6);
    return starts;
}

double Median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    const char *BackEnd, *Method;
    std::vector<double> Worst, Last;
    void Add(const Drift &d)
    {
        Worst.push_back(d.WorstMs);
        Last.push_back(std::fabs(d.LastMs));
    }
};

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    TestSession session;
    PacedPcm pcm(session.Root);
    PulseServer server;
    bool havePulse = !FindProgram("pulseaudio").empty() && server.Start(session.Root);
    if (havePulse)
        server.UseInThisProcess();
    std::vector<TuneSound> tune = TwentyNoteTune();
    std::string logPath = session.Root + "/drift.log";

    Row logOld{"log:", "sleep per sound (before)"}, logNew{"log:", "TOLV schedule"};
    Row alsaOld{"alsa (paced PCM)", "drain per tone (before)"}, alsaNew{"alsa (paced PCM)", "TOLV one stream"};
    Row pulseNew{"pulse (pipe sink)", "TOLV one stream"};
    for (int r = 0; r < rounds; r++) {
        PlayLogSleepPerSound(tune, logPath);
        logOld.Add(DriftOf(tune, LogStarts(logPath)));

        WriteFile(logPath, "");
        setenv("TOLV_SPEAKER", ("log:" + logPath).c_str(), 1);
        PlayWithSpeaker(tune);
        logNew.Add(DriftOf(tune, LogStarts(logPath)));

        pcm.Clear();
        PlayAlsaDrainPerTone(tune, "paced");
        alsaOld.Add(DriftOf(tune, PacedStarts(pcm)));

        pcm.Clear();
        setenv("TOLV_SPEAKER", "alsa:paced", 1);
        PlayWithSpeaker(tune);
        alsaNew.Add(DriftOf(tune, PacedStarts(pcm)));

        if (havePulse) {
            uint64_t from = server.FramesNow();
            setenv("TOLV_SPEAKER", "pulse", 1);
            PlayWithSpeaker(tune);
            server.WaitForSounds(1, 9600, 5000);
            std::vector<double> starts;
            for (const SinkSound &s : server.Sounds(144))
                if (s.StartFrame >= from)
                    starts.push_back(double(s.StartNs) / 1e6);
            pulseNew.Add(DriftOf(tune, starts));
        }
        // A pause between rounds, so each tune starts a schedule of its own.
        usleep(100000);
    }

    printf("Tune drift: 20 notes at tempo 200 (1765 ms), %d rounds interleaved, medians\n\n", rounds);
    printf("| back end | timing | worst note error (ms) | 20th note error (ms) | 20th: before / TOLV |\n");
    printf("|---|---|---|---|---|\n");
    auto print = [](const Row &row, const Row *before, double resolutionMs) {
        double last = Median(row.Last);
        char ratio[32] = "";
        if (before)
            snprintf(ratio, sizeof ratio, "%.0fx", Median(before->Last) / std::max(last, resolutionMs));
        printf("| %s | %s | %.3f | %.3f | %s |\n", row.BackEnd, row.Method, Median(row.Worst), last, ratio);
    };
    // The finest error each way can tell: a microsecond of log time, one
    // frame at 48 kHz.
    print(logOld, nullptr, 0.001);
    print(logNew, &logOld, 0.001);
    print(alsaOld, nullptr, 1.0 / 48);
    print(alsaNew, &alsaOld, 1.0 / 48);
    if (havePulse)
        print(pulseNew, nullptr, 1.0 / 48);
    else
        printf("| pulse | (no server: %s) | | | |\n", server.Error.c_str());
    return 0;
}
