// SPDX-License-Identifier: MIT
// Cost of the X bell bridge per bell: from a client's XKB bell request to the
// bridge's call of the alarm (its mapping read from a real profile), under a
// private Xvfb. Peer, interleaved in the same rounds: one X round trip on
// the client's connection (GetInputFocus), the least any bell can cost to
// reach another client.
#include "shell/bell_bridge.h"

#include <xcb/xcb.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

static double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

static std::mutex RaisedLock;
static std::condition_variable RaisedChanged;
static uint64_t RaisedCount;
static double RaisedAtUs;
static uint32_t RaisedCode;

static uint32_t RecordRaise(uint32_t code)
{
    double now = NowUs();
    std::lock_guard<std::mutex> lock(RaisedLock);
    RaisedAtUs = now;
    RaisedCode = code;
    RaisedCount++;
    RaisedChanged.notify_all();
    return 1;
}

struct Series {
    std::vector<double> Us;
    double At(double q) { std::sort(Us.begin(), Us.end()); return Us[size_t(double(Us.size() - 1) * q)]; }
};

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    // A private Xvfb that names its display on a pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    pid_t xvfb = fork();
    if (xvfb == 0) {
        dup2(fds[1], 3);
        int null = open("/dev/null", 1);
        dup2(null, 2);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char number[32] = "";
    ssize_t n = read(fds[0], number, sizeof number - 1);
    if (n <= 0) {
        fprintf(stderr, "bench_bell: Xvfb did not start (is xvfb installed?)\n");
        return 1;
    }
    number[strcspn(number, "\n")] = 0;
    std::string display = std::string(":") + number;

    // The profile the bridge reads its mapping from at every bell.
    char root[] = "/tmp/tolv-bench-bell-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    std::string profile = std::string(root) + "/VORN.INI";
    FILE *f = fopen(profile.c_str(), "w");
    fputs("[VORN2_AlarmSounds]\n0=x.wav\n[TOLV_Bells]\nWarning=5\nQuestion=3\n", f);
    fclose(f);
    setenv("MMBASE", root, 1);
    setenv("TOLV_RUNTIME_DIR", (std::string(root) + "/run").c_str(), 1);

    if (!BellBridgeStartWith(display.c_str(), RecordRaise, stdout)) {
        kill(xvfb, SIGTERM);
        return 1;
    }
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    xcb_xkb_use_extension_reply_t *use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    free(use);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 7, "Warning"), nullptr);
    uint32_t warning = atom ? atom->atom : 0;
    free(atom);

    Series bell, named, trip;
    for (int r = 0; r < rounds + 50; r++) {
        for (uint32_t name : {uint32_t(XCB_NONE), warning}) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> lock(RaisedLock);
                before = RaisedCount;
            }
            double t0 = NowUs();
            xcb_xkb_bell(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_BELL_CLASS_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, 0, 0,
                         0, 0, 0, name, XCB_NONE);
            xcb_flush(c);
            std::unique_lock<std::mutex> lock(RaisedLock);
            RaisedChanged.wait(lock, [&] { return RaisedCount > before; });
            if (r >= 50)
                (name == XCB_NONE ? bell : named).Us.push_back(RaisedAtUs - t0);
        }
        double t2 = NowUs();
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        double t3 = NowUs();
        if (r >= 50)
            trip.Us.push_back(t3 - t2);
    }
    printf("\nX bell to alarm call, %d rounds after 50 of warm-up, peer interleaved (microseconds)\n\n", rounds);
    printf("| path | median | p90 | p99 | ratio to the round trip (median) |\n|---|---|---|---|---|\n");
    double base = trip.At(0.5);
    printf("| unnamed bell -> alarm call (code %u) | %.1f | %.1f | %.1f | %.1fx |\n", 0u, bell.At(0.5), bell.At(0.9),
           bell.At(0.99), bell.At(0.5) / base);
    printf("| \"Warning\" bell -> alarm call (code 5 from [TOLV_Bells]) | %.1f | %.1f | %.1f | %.1fx |\n",
           named.At(0.5), named.At(0.9), named.At(0.99), named.At(0.5) / base);
    printf("| X round trip (GetInputFocus) | %.1f | %.1f | %.1f | 1.0x |\n", base, trip.At(0.9), trip.At(0.99));
    if (RaisedCode != 5)
        printf("(the last bell raised code %u, not 5)\n", RaisedCode);

    xcb_disconnect(c);
    BellBridgeStop();
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::string cmd = std::string("rm -rf '") + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
