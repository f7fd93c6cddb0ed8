// SPDX-License-Identifier: MIT
// Test support: the paced test PCM (tests/alsa_paced/paced.cpp) under a
// private ALSA configuration, and its log read back as events.
//
//   PacedPcm pcm(session.Root);          // defines PCM "paced" and sets ALSA_CONFIG_PATH
//   ... TOLV_AUDIO=alsa:paced, or TOLV_SPEAKER=alsa:paced ...
//   pcm.WaitFor("sound", 1, 5000);       // the first non-silent frame
//
// The configuration is the system's own alsa.conf followed by ours, so the
// usual PCMs stay defined; `asDefault` also makes "default" the paced PCM.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

// One line of the paced PCM's log. Frames is set for write (the count) and
// open (the buffer size); Pos for write, sound, quiet, xrun and stop.
struct PacedEvent {
    std::string Kind;
    int64_t TimeNs = 0;
    uint64_t Pos = 0;
    uint64_t Frames = 0;
    uint32_t RateHz = 0, Channels = 0, PeriodFrames = 0;   // open only
};

inline int64_t PacedNowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct PacedPcm {
    std::string ConfigPath, LogPath, Name;
    std::string Previous;
    bool HadPrevious = false;

    explicit PacedPcm(const std::string &dir, const std::string &name = "paced", bool asDefault = false,
                      int gapUs = 1000)
        : ConfigPath(dir + "/asoundrc-" + name), LogPath(dir + "/paced-" + name + ".log"), Name(name)
    {
        std::ofstream f(ConfigPath, std::ios::trunc);
        f << "pcm_type.tolvpaced { lib \"" << TOLV_PACED_PLUGIN << "\" }\n"
          << "pcm." << name << " { type tolvpaced log \"" << LogPath << "\" gap_us " << gapUs << " }\n";
        if (asDefault)
            f << "pcm.!default " << name << "\n";
        f.close();
        if (const char *p = getenv("ALSA_CONFIG_PATH")) {
            Previous = p;
            HadPrevious = true;
        }
        setenv("ALSA_CONFIG_PATH", EnvValue().c_str(), 1);
    }
    ~PacedPcm()
    {
        if (HadPrevious)
            setenv("ALSA_CONFIG_PATH", Previous.c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
    }
    PacedPcm(const PacedPcm &) = delete;
    PacedPcm &operator=(const PacedPcm &) = delete;

    std::string EnvValue() const { return "/usr/share/alsa/alsa.conf:" + ConfigPath; }
    std::string EnvEntry() const { return "ALSA_CONFIG_PATH=" + EnvValue(); }

    // Forgets what was logged so far.
    void Clear() const { std::ofstream f(LogPath, std::ios::trunc); }

    std::vector<PacedEvent> Events() const
    {
        std::vector<PacedEvent> events;
        std::ifstream f(LogPath);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            PacedEvent e;
            in >> e.Kind;
            if (e.Kind == "open") {
                in >> e.RateHz >> e.Channels >> e.PeriodFrames >> e.Frames;
                e.TimeNs = 0;
            } else if (e.Kind == "write")
                in >> e.TimeNs >> e.Pos >> e.Frames;
            else
                in >> e.TimeNs >> e.Pos;
            if (in.fail() && e.Kind != "prepare" && e.Kind != "start")
                continue;   // a line still being written
            events.push_back(e);
        }
        return events;
    }
    std::vector<PacedEvent> EventsOf(const std::string &kind) const
    {
        std::vector<PacedEvent> out;
        for (const PacedEvent &e : Events())
            if (e.Kind == kind)
                out.push_back(e);
        return out;
    }
    // Waits up to `timeoutMs` until `count` events of `kind` are logged.
    bool WaitFor(const std::string &kind, size_t count, int timeoutMs) const
    {
        int64_t end = PacedNowNs() + int64_t(timeoutMs) * 1000000;
        while (EventsOf(kind).size() < count) {
            if (PacedNowNs() > end)
                return false;
            usleep(5000);
        }
        return true;
    }
};

} // namespace testsupport
