// SPDX-License-Identifier: MIT
// The fixture of the end-to-end service tests: a session with a profile and
// system values of the test's own, a real `tolv shell`, `tolv alarm` runs and
// the tones the log: speaker wrote.
#pragma once
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// What `tolv alarm` printed for one code.
struct AlarmAnswer {
    uint32_t Code;
    uint32_t Answer;
    double TookMs;
    std::string Source;   // who answered: the words after the time
};

std::vector<AlarmAnswer> ParseAlarmOutput(const std::string &output)
{
    std::vector<AlarmAnswer> answers;
    size_t at = 0;
    while ((at = output.find("alarm ", at)) != std::string::npos) {
        // Only at a line's start: the words after an answer may say "alarm" too.
        if (at > 0 && output[at - 1] != '\n') {
            at++;
            continue;
        }
        AlarmAnswer a{};
        size_t answer = output.find("answer ", at);
        size_t in = output.find(" in ", answer);
        if (answer == std::string::npos || in == std::string::npos)
            break;
        a.Code = uint32_t(strtoul(output.c_str() + at + 6, nullptr, 10));
        a.Answer = uint32_t(strtoul(output.c_str() + answer + 7, nullptr, 10));
        a.TookMs = strtod(output.c_str() + in + 4, nullptr);
        size_t source = output.find(" ms: ", in), end = output.find('\n', in);
        if (source != std::string::npos && source < end)
            a.Source = output.substr(source + 5, end == std::string::npos ? std::string::npos : end - source - 5);
        answers.push_back(a);
        at = in;
    }
    return answers;
}

struct ServiceTest : ::testing::Test {
    TestSession Session;
    Child Shell;

    void SetUp() override
    {
        // A profile of our own, so the shell does not lay out the default one.
        WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n");
        WriteSystemValues(1, 1000, 40, 1100, 40, 1200, 40);
    }
    void TearDown() override
    {
        if (Shell.Pid > 0) {
            Signal(Shell, SIGTERM);
            Shell.Wait(10000);
        }
    }

    void WriteProfile(const std::string &text) { WriteFile(Session.DriveC("VORN.INI"), text); }
    void WriteSystemValues(int enabled, int wf, int wd, int nf, int nd, int ef, int ed)
    {
        char text[400];
        snprintf(text, sizeof text,
                 "[System]\nAlarmsEnabled=%d\nWarningFrequency=%d\nWarningDuration=%d\nNoteFrequency=%d\n"
                 "NoteDuration=%d\nErrorFrequency=%d\nErrorDuration=%d\n",
                 enabled, wf, wd, nf, nd, ef, ed);
        WriteFile(Session.Prefix + "/system.ini", text);
    }
    // Starts a shell in `Shell`, which must not run; what an earlier one
    // printed is dropped, so its ready line does not count for this one.
    void StartShell()
    {
        Shell.Captured.clear();
        if (Shell.OutFd >= 0)
            close(Shell.OutFd);
        Shell.OutFd = -1;
        Spawn(Shell, {BinPath("tolv"), "shell"});
        ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    }
    std::vector<AlarmAnswer> Alarm(const std::vector<std::string> &codes, int *status = nullptr)
    {
        std::vector<std::string> argv = {BinPath("tolv"), "alarm"};
        argv.insert(argv.end(), codes.begin(), codes.end());
        std::string output;
        int rc = testsupport::Run(argv, &output);
        if (status)
            *status = rc;
        return ParseAlarmOutput(output);
    }
    // The audible tones (silence of 32767 Hz left out) logged so far,
    // waiting up to `timeoutMs` for at least `count`.
    std::vector<Tone> AudibleTones(size_t count = 0, int timeoutMs = 5000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::vector<Tone> audible;
            for (const Tone &t : ReadTones(Session.SpeakerLog))
                if (t.FrequencyHz != 32767)
                    audible.push_back(t);
            if (audible.size() >= count || MonotonicNs() >= end)
                return audible;
            usleep(10000);
        }
    }
    // The tones logged so far, waiting up to `timeoutMs` for at least `count`.
    std::vector<Tone> Tones(size_t count = 0, int timeoutMs = 5000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
        while (tones.size() < count && MonotonicNs() < end) {
            usleep(10000);
            tones = ReadTones(Session.SpeakerLog);
        }
        return tones;
    }
};

} // namespace
