// SPDX-License-Identifier: MIT
// What the service benchmarks share: the clock they time with, the summary
// of a series, and a `tolv shell` in a private session. Not for tests, which
// have tests/support.h with its guarded child handling.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace benchsupport {

inline double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct Summary {
    double MedianUs = 0, P99Us = 0, MaxUs = 0;
};

inline Summary Summarise(std::vector<double> samples)
{
    Summary s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.MedianUs = samples[samples.size() / 2];
    s.P99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    s.MaxUs = samples.back();
    return s;
}

// The shell's ready line ("ready: ..." at a line start), not "already".
inline bool ShellReadyLine(const std::string &seen)
{
    return seen.compare(0, 7, "ready: ") == 0 || seen.find("\nready: ") != std::string::npos;
}

// Starts `tolv shell` with the null speaker in a fresh session under `root`
// whose profile is `profile`, and waits for its ready line. The variables it
// sets stay set, so this process raises its alarms into that session.
// 1 with *pid set once the shell is ready, else 0. `binDir` holds the
// build's programs and libraries (another build's, to compare with).
// When StartShell last wrote the profile (NowUs).
inline double ProfileWrittenUs;

// Waits until the profile StartShell wrote is old enough for the profile
// store to trust its times: until then every request re-reads the whole
// file (an edit within the file system's time stamp could otherwise go
// unseen), which a desktop's long-unchanged profile never costs.
inline void WaitProfileSettled(void)
{
    double leftUs = ProfileWrittenUs + 2500000 - NowUs();
    if (leftUs > 0)
        usleep(useconds_t(leftUs));
}

inline int StartShell(const std::string &root, const char *profile, pid_t *pid, const char *binDir = TOLV_BIN_DIR)
{
    std::string runtime = root + "/run", prefix = root + "/prefix";
    mkdir(runtime.c_str(), 0700);
    mkdir(prefix.c_str(), 0700);
    mkdir((prefix + "/drive_c").c_str(), 0700);
    FILE *f = fopen((prefix + "/drive_c/VORN.INI").c_str(), "w");
    if (!f)
        return 0;
    fputs(profile, f);
    fclose(f);
    ProfileWrittenUs = NowUs();
    setenv("TOLV_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TOLV_PREFIX", prefix.c_str(), 1);
    setenv("TOLV_LIBPATH", binDir, 1);
    setenv("TOLV_SPEAKER", "null", 1);
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string tool = std::string(binDir) + "/tolv";
    char *argv[] = {tool.data(), const_cast<char *>("shell"), nullptr};
    int spawned = posix_spawn(pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[512];
    std::string seen;
    ssize_t n;
    while (spawned && !ShellReadyLine(seen) && (n = read(fds[0], buf, sizeof buf)) > 0)
        seen.append(buf, size_t(n));
    close(fds[0]);
    return spawned && ShellReadyLine(seen);
}

} // namespace benchsupport
