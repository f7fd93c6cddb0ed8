// SPDX-License-Identifier: MIT
// The fixture of the device tests: the recording media control library
// (bin/recorder/libMDM.so) ahead of the real one on TOLV_LIBPATH, wave files
// written with libsndfile into drive C, the service started in this very
// process (so the alarm hook, the dispatcher, the player and the window
// thread all run here), and the recorder's log read back as one record of
// key=value fields per command.
#pragma once
#include "platform/kernel/kernel.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"
#include "platform/window/window.h"
#include "record/state.h"
#include "tests/support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// One command the recorder saw.
struct Command {
    std::map<std::string, std::string> Field;
    std::string Line;
    std::string operator[](const std::string &key) const
    {
        auto it = Field.find(key);
        return it == Field.end() ? "" : it->second;
    }
    uint32_t Num(const std::string &key) const { return uint32_t(strtoul((*this)[key].c_str(), nullptr, 0)); }
    bool Is(const char *name) const { return (*this)["cmd"] == name; }
};

[[maybe_unused]] std::vector<Command> ParseLog(const std::string &text)
{
    std::vector<Command> commands;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Command c;
        c.Line = line;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos)
                c.Field[word.substr(0, eq)] = word.substr(eq + 1);
        }
        commands.push_back(c);
    }
    return commands;
}

[[maybe_unused]] std::string Describe(const std::vector<Command> &commands)
{
    std::string s;
    for (const Command &c : commands)
        s += c.Line + "\n";
    return s;
}

// The command names in order, "played" lines included: "open set play played close".
[[maybe_unused]] std::string Sequence(const std::vector<Command> &commands)
{
    std::string s;
    for (const Command &c : commands)
        s += (s.empty() ? "" : " ") + c["cmd"];
    return s;
}

// A 16-bit mono WAV of `frames` frames at 8000 Hz (44 + 2 * frames bytes).
[[maybe_unused]] bool WriteWave(const std::string &path, int frames)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    std::vector<short> samples;
    samples.resize(size_t(frames));
    for (int i = 0; i < frames; i++)
        samples[size_t(i)] = short((i % 40) * 400 - 8000);
    sf_write_short(f, samples.data(), frames);
    sf_close(f);
    return true;
}

typedef uint32_t (*ElementFormatProc)(uint32_t, uint32_t *, uint32_t *, uint64_t *);

struct RecorderTest : ::testing::Test {
    TestSession Session;
    std::string MdmLog;
    uint32_t Module = 0;
    uint32_t StartAnswer = 0;
    uint32_t MmioModule = 0;
    SharedServiceState *State = nullptr;
    ElementFormatProc ElementFormat = nullptr;

    void SetUp() override
    {
        MdmLog = Session.Root + "/mdm.log";
        setenv("TOLV_LIBPATH", (std::string(TOLV_BIN_DIR) + "/recorder:" + TOLV_BIN_DIR).c_str(), 1);
        setenv("TOLV_MDM_LOG", MdmLog.c_str(), 1);
        setenv("TOLV_MDM_PLAY_MS", "150", 1);
        unsetenv("TOLV_MDM_SCRIPT");
        WriteFile(Session.Prefix + "/system.ini",
                  "[System]\nAlarmsEnabled=1\nWarningFrequency=1000\nWarningDuration=40\nNoteFrequency=1100\n"
                  "NoteDuration=40\nErrorFrequency=1200\nErrorDuration=40\n");
        char fail[260];
        ASSERT_EQ(ModuleLoad(fail, sizeof fail, "MMIO", &MmioModule), HostOk) << fail;
        void *proc = nullptr;
        ASSERT_EQ(ModuleQueryProc(MmioModule, "MmioElementFormat", &proc), HostOk);
        ElementFormat = reinterpret_cast<ElementFormatProc>(proc);
    }
    void TearDown() override
    {
        StopService();
        if (MmioModule != 0)
            ModuleFree(MmioModule);
        unsetenv("TOLV_MDM_SCRIPT");
        unsetenv("TOLV_MDM_LOG");
        unsetenv("VELDRANE_PROCESS");
    }

    void Profile(const std::string &text) { WriteFile(Session.DriveC("VORN.INI"), text); }
    void Wave(const std::string &name, int frames = 400) { ASSERT_TRUE(WriteWave(Session.DriveC(name), frames)); }
    void Script(const std::string &script) { setenv("TOLV_MDM_SCRIPT", script.c_str(), 1); }

    // Loads TOLV here and starts the service; with `waitForWindow` until the
    // notification window exists. Returns whether the service runs here
    // (SYSDLLSOrd1 itself returns the start-up alarm's answer).
    bool StartService(bool waitForWindow = true)
    {
        setenv("VELDRANE_PROCESS", "YES", 1);
        char fail[260];
        if (ModuleLoad(fail, sizeof fail, "TOLV", &Module) != HostOk) {
            ADD_FAILURE() << "TOLV did not load: " << fail;
            return false;
        }
        void *record = nullptr, *start = nullptr;
        EXPECT_EQ(ModuleQueryProc(Module, "HostModuleRecord", &record), HostOk);
        EXPECT_EQ(ModuleQueryProc(Module, "SYSDLLSOrd1", &start), HostOk);
        if (record == nullptr || start == nullptr)
            return false;
        State = &(*reinterpret_cast<SharedSegment **>(static_cast<const ModuleRecord *>(record)->SharedData))->State;
        StartAnswer = reinterpret_cast<uint32_t (*)(void)>(start)();
        if (waitForWindow) {
            EXPECT_TRUE(WaitUntil([&] { return State->NotifyWindow != 0; }, 5000));
        }
        return State->ServiceProcessId == uint32_t(getpid()) && State->DispatcherThreadId != 0;
    }
    void StopService()
    {
        if (Module != 0)
            ModuleFree(Module);
        Module = 0;
    }

    template <typename F> bool WaitUntil(F done, int timeoutMs)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (!done()) {
            if (MonotonicNs() > end)
                return false;
            usleep(2000);
        }
        return true;
    }

    std::vector<Command> Log() { return ParseLog(ReadFile(MdmLog)); }
    size_t CountOf(const char *name)
    {
        size_t n = 0;
        for (const Command &c : Log())
            n += c.Is(name);
        return n;
    }
    // Waits until `count` commands `name` are logged; returns the log.
    std::vector<Command> WaitFor(const char *name, size_t count, int timeoutMs = 5000)
    {
        WaitUntil([&] { return CountOf(name) >= count; }, timeoutMs);
        return Log();
    }
    // The device is idle: closed, no current wave, and the player has let go.
    bool Idle()
    {
        if (State->DeviceId != 0 || State->CurrentWaveHandle != 0)
            return false;
        if (MutexLock(State->PlaybackMutex, 0) != HostOk)
            return false;
        MutexUnlock(State->PlaybackMutex);
        return true;
    }
    bool WaitIdle(int timeoutMs = 5000) { return WaitUntil([&] { return Idle(); }, timeoutMs); }

    bool ElementOpen(uint32_t handle)
    {
        uint32_t rate = 0, channels = 0;
        uint64_t frames = 0;
        return ElementFormat(handle, &rate, &channels, &frames) == 0;
    }
    std::string ErrorKey() { return ReadFile(Session.DriveC("VORN.INI")); }
};

// Commands named `name` in `log`.
[[maybe_unused]] std::vector<Command> Only(const std::vector<Command> &log, const char *name)
{
    std::vector<Command> out;
    for (const Command &c : log)
        if (c.Is(name))
            out.push_back(c);
    return out;
}

} // namespace
