// SPDX-License-Identifier: MIT
// The test's end of the pause points (platform/kernel/pause.h): a directory with
// the arrival FIFO, the environment line that names the points to hold, and
// reading who arrived and letting each go again. Processes started with
// Environment() stop at those points until Release.
#pragma once
#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

struct Arrival {
    std::string Name;
    long Pid = 0, Tid = 0;
};

struct PausePoints {
    std::string Dir;
    int ArriveFd = -1;
    std::string Pending;   // a partly read line

    // The FIFO lives in `dir`, which must exist.
    explicit PausePoints(const std::string &dir) : Dir(dir)
    {
        std::string path = Dir + "/arrive";
        mkfifo(path.c_str(), 0600);
        // Read and write: the FIFO never sees its last writer go, so a
        // read waits for the next arrival instead of seeing an end.
        ArriveFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~PausePoints()
    {
        if (ArriveFd >= 0)
            close(ArriveFd);
    }
    // "TOLV_TEST_PAUSE=..." for Spawn's extra environment.
    std::string Environment(const std::string &names) const { return "TOLV_TEST_PAUSE=" + names + "@" + Dir; }

    // The next arrival, waiting up to `timeoutMs`; false when none came.
    bool Next(Arrival *arrival, int timeoutMs)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            size_t newline = Pending.find('\n');
            if (newline != std::string::npos) {
                char name[64] = "";
                long pid = 0, tid = 0;
                std::string line = Pending.substr(0, newline);
                Pending.erase(0, newline + 1);
                if (sscanf(line.c_str(), "%63s %ld %ld", name, &pid, &tid) != 3)
                    continue;
                arrival->Name = name;
                arrival->Pid = pid;
                arrival->Tid = tid;
                return true;
            }
            int64_t leftMs = (end - MonotonicNs()) / 1000000;
            if (leftMs <= 0 || ArriveFd < 0)
                return false;
            pollfd p = {ArriveFd, POLLIN, 0};
            if (poll(&p, 1, int(leftMs)) > 0) {
                char buffer[512];
                ssize_t n = read(ArriveFd, buffer, sizeof buffer);
                if (n > 0)
                    Pending.append(buffer, size_t(n));
            }
        }
    }
    // Lets the thread of `arrival` go on.
    bool Release(const Arrival &arrival)
    {
        std::string path = Dir + "/" + arrival.Name + "." + std::to_string(arrival.Tid) + ".go";
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, "g", 1) == 1;
        close(fd);
        return ok;
    }
};

} // namespace testsupport
