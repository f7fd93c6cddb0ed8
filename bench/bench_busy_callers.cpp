// SPDX-License-Identifier: MIT
// The longest call of callers that raise at once while a long sound plays:
// TOLV, 8 threads of this process and 8 processes calling the window
// system's alarm call while the service plays a 6 s tune, against
// libcanberra's ca_context_play, 8 threads at once while a 6 s sound of its
// own plays on a private PulseAudio server. Rounds interleave the peers;
// prints one table with the medians of each round's longest call and the
// ratios. Not a test.
#ifndef TOLV_TESTDATA_DIR
#define TOLV_TESTDATA_DIR ""
#endif
#include "platform/window/window.h"
#include "tests/pulse_server.h"
#include "tests/support.h"

#include <canberra.h>
#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

using namespace testsupport;

namespace {

const int Rounds = 4, Callers = 8;

// A square wave of `ms`, 8 kHz mono (small enough for libcanberra to play
// it whole), for its long sound and its callers' short ones.
void WriteSquareWave(const std::string &path, uint32_t ms)
{
    const uint32_t rate = 8000, frames = rate / 1000 * ms;
    std::vector<int16_t> samples;
    samples.reserve(frames);
    for (uint32_t f = 0; f < frames; f++)
        samples.push_back((f / 8) % 2 ? -3000 : 3000);
    SF_INFO info = {};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

// Runs `call(i)` on `Callers` threads released at once; the longest, in ms.
double LongestOfThreads(const std::function<void(int)> &call)
{
    pthread_barrier_t ready;
    pthread_barrier_init(&ready, nullptr, Callers);
    std::vector<double> took(Callers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < Callers; i++)
        threads.emplace_back([&, i] {
            pthread_barrier_wait(&ready);
            int64_t t = MonotonicNs();
            call(i);
            took[size_t(i)] = double(MonotonicNs() - t) / 1e6;
        });
    for (std::thread &t : threads)
        t.join();
    pthread_barrier_destroy(&ready);
    return *std::max_element(took.begin(), took.end());
}

// 8 processes each raising one alarm at once (helper_tolv_client raise):
// the longest call as the processes measured it, in ms.
double LongestOfProcesses(uint32_t firstCode)
{
    std::vector<Child> children(Callers);
    for (int i = 0; i < Callers; i++)
        Spawn(children[size_t(i)], {BinPath("helper_tolv_client"), "raise", std::to_string(firstCode + uint32_t(i))});
    double longest = 0;
    for (Child &c : children) {
        c.Wait(20000);
        size_t at = c.Captured.find("alarm ");
        unsigned code = 0, answer = 0;
        double ms = 0;
        if (at != std::string::npos && sscanf(c.Captured.c_str() + at, "alarm %u %u %lf", &code, &answer, &ms) == 3)
            longest = std::max(longest, ms);
    }
    return longest;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    TestSession session;
    PulseServer server;
    if (!server.Start(session.Root)) {
        fprintf(stderr, "the PulseAudio server did not start: %s\n", server.Error.c_str());
        return 1;
    }
    std::string longWave = session.Root + "/long.wav", shortWave = session.Root + "/short.wav";
    WriteSquareWave(longWave, 6000);
    WriteSquareWave(shortWave, 50);
    // Four half notes at tempo 0: 6.2 s on the speaker's real-time clock.
    WriteFile(session.DriveC("SIX.$$A"), TuneSectionText("Six", 0, {"02 06", "02 06", "02 06", "02 06"}));
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n"
                                          "[VORN2_AlarmSounds]\n20=C:\\SIX.$$A\n");
    setenv("TOLV_SPEAKER", "null", 1);
    setenv("TOLV_AUDIO", "null", 1);
    server.UseInThisProcess();
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"});
    if (!shell.WaitForShellReady(20000)) {
        fprintf(stderr, "tolv shell did not start: %s\n", shell.Captured.c_str());
        return 1;
    }
    ca_context *canberra = nullptr;
    if (ca_context_create(&canberra) != CA_SUCCESS || ca_context_set_driver(canberra, "pulse") != 0 ||
        ca_context_open(canberra) != CA_SUCCESS) {
        fprintf(stderr, "libcanberra cannot use the pulse driver\n");
        return 1;
    }
    WindowAlarm(WindowDesktop, 999);   // the hook's module loads here: not timed

    std::vector<double> tolvThreads, tolvProcesses, canberraThreads;
    for (int round = 0; round < Rounds; round++) {
        // TOLV: the tune starts, then the callers come while it plays.
        WindowAlarm(WindowDesktop, 20);
        usleep(300000);
        tolvThreads.push_back(LongestOfThreads([](int i) { WindowAlarm(WindowDesktop, 40 + uint32_t(i)); }));
        tolvProcesses.push_back(LongestOfProcesses(50));
        // libcanberra: its long sound starts, then its callers.
        int rc = ca_context_play(canberra, 0, CA_PROP_MEDIA_FILENAME, longWave.c_str(), CA_PROP_EVENT_ID,
                                 "bench-long", nullptr);
        if (rc != CA_SUCCESS)
            fprintf(stderr, "canberra, the long sound: %s\n", ca_strerror(rc));
        usleep(300000);
        canberraThreads.push_back(LongestOfThreads([&](int i) {
            std::string id = "bench-" + std::to_string(round) + "-" + std::to_string(i);
            int played = ca_context_play(canberra, uint32_t(1 + i), CA_PROP_MEDIA_FILENAME, shortWave.c_str(),
                                     CA_PROP_EVENT_ID, id.c_str(), nullptr);
            if (played != CA_SUCCESS)
                fprintf(stderr, "canberra: %s\n", ca_strerror(played));
        }));
        server.DropFramesBefore(server.FramesNow());
        // The tune's end, so that each round starts with an idle service.
        usleep(6500000);
    }
    ca_context_destroy(canberra);
    Signal(shell, SIGTERM);
    shell.Wait(10000);

    for (int round = 0; round < Rounds; round++)
        printf("round %d: TOLV threads %.2f ms, TOLV processes %.2f ms, libcanberra threads %.2f ms\n", round,
               tolvThreads[size_t(round)], tolvProcesses[size_t(round)], canberraThreads[size_t(round)]);
    double peer = Median(canberraThreads);
    printf("\nLongest call of %d callers raising at once while a 6 s sound plays, %d rounds, peers interleaved\n",
           Callers, Rounds);
    printf("%-58s %12s %12s %10s\n", "case", "median ms", "max ms", "vs peer");
    struct Row {
        const char *Name;
        const std::vector<double> *Ms;
    } rows[] = {{"TOLV tolv_alarm, 8 threads, during a 6 s tune", &tolvThreads},
                {"TOLV alarm call, 8 processes, during a 6 s tune", &tolvProcesses},
                {"libcanberra ca_context_play, 8 threads, during a 6 s sound", &canberraThreads}};
    for (const Row &r : rows)
        printf("%-58s %12.2f %12.2f %9.2fx\n", r.Name, Median(*r.Ms), *std::max_element(r.Ms->begin(), r.Ms->end()),
               peer > 0 ? Median(*r.Ms) / peer : 0.0);
    return 0;
}
