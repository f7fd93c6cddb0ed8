// SPDX-License-Identifier: MIT
// Time of resolving a theme: name (what an uncached alarm pays before its
// wave opens), over a theme of the bench's own that inherits from the
// installed freedesktop theme, in the de_DE locale (three locale folders
// probed before the plain one). Peers, interleaved in the same rounds: one
// stat() of the file the lookup finds (the least any lookup pays) and one
// open and read of that file (what opening the wave costs anyway).
// The budget for a resolution is 0.2 ms.
#include "platform/desktop/soundtheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct Series {
    std::vector<double> Us;
    double Median() { std::sort(Us.begin(), Us.end()); return Us[Us.size() / 2]; }
    double P99() { std::sort(Us.begin(), Us.end()); return Us[Us.size() * 99 / 100]; }
};

static void WriteText(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 3000;
    struct stat st;
    if (stat("/usr/share/sounds/freedesktop/index.theme", &st) != 0) {
        fprintf(stderr, "bench_theme: needs the sound-theme-freedesktop package\n");
        return 1;
    }
    char root[] = "/tmp/tolv-bench-theme-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    std::string theme = std::string(root) + "/sounds/benchtheme";
    std::string cmd = "mkdir -p '" + theme + "/stereo'";
    if (system(cmd.c_str()) != 0)
        return 1;
    WriteText(theme + "/index.theme", "[Sound Theme]\nName=Bench\nInherits=freedesktop\nDirectories=stereo\n\n"
                                      "[stereo]\nOutputProfile=stereo\n");
    WriteText(theme + "/stereo/dialog-warning.wav", "RIFF");
    setenv("XDG_DATA_HOME", root, 1);
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);

    struct Case {
        const char *Name, *Theme, *Id;
        Series Resolve, Stat, Read;
        char Path[512];
    } cases[] = {
        {"own theme, overridden id", "benchtheme", "dialog-warning", {}, {}, {}, ""},
        {"own theme, shorter id", "benchtheme", "dialog-warning-foo-bar", {}, {}, {}, ""},
        {"inherited from freedesktop", "benchtheme", "bell", {}, {}, {}, ""},
        {"freedesktop itself", "freedesktop", "complete", {}, {}, {}, ""},
        {"found nowhere", "benchtheme", "nothing-like-this", {}, {}, {}, ""},
    };
    for (Case &c : cases)
        if (SoundThemeResolve(c.Theme, c.Id, c.Path, sizeof c.Path) != HostOk)
            snprintf(c.Path, sizeof c.Path, "%s", theme.c_str());   // the peers then touch the theme folder
    static char buffer[65536];
    for (int r = 0; r < rounds; r++)
        for (Case &c : cases) {
            char path[512];
            double t0 = NowUs();
            SoundThemeResolve(c.Theme, c.Id, path, sizeof path);
            double t1 = NowUs();
            stat(c.Path, &st);
            double t2 = NowUs();
            int fd = open(c.Path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                while (read(fd, buffer, sizeof buffer) > 0) {
                }
                close(fd);
            }
            double t3 = NowUs();
            c.Resolve.Us.push_back(t1 - t0);
            c.Stat.Us.push_back(t2 - t1);
            c.Read.Us.push_back(t3 - t2);
        }

    printf("theme: resolution, %d rounds, locale de_DE.UTF-8, peers interleaved (microseconds)\n\n", rounds);
    printf("| case | resolve median | resolve p99 | stat median | ratio | open+read median | ratio | budget 200 us |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (Case &c : cases) {
        double resolve = c.Resolve.Median(), p99 = c.Resolve.P99(), s = c.Stat.Median(), rd = c.Read.Median();
        printf("| %s | %.1f | %.1f | %.2f | %.0fx | %.1f | %.1fx | %.0f%% |\n", c.Name, resolve, p99, s, resolve / s, rd,
               resolve / rd, 100.0 * p99 / 200.0);
    }
    cmd = std::string("rm -rf '") + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
