// SPDX-License-Identifier: MIT
// Test support: a private session (runtime directory, prefix, speaker log)
// per test, and real child processes with their output and exit status.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace testsupport {

inline std::string BinPath(const std::string &name) { return std::string(TOLV_BIN_DIR) + "/" + name; }
inline std::string WavPath(const std::string &relative)
{
    return std::string(TOLV_TESTDATA_DIR) + "/wav/" + relative;
}

// The shared corpus lives beside the clone, not in it. "" when its directory
// is there; otherwise the reason, for GTEST_SKIP, and a failure of the test
// when TOLV_REQUIRE_CORPUS=1 asks for the corpus (CI sets it):
//   if (std::string why = CorpusMissing(); !why.empty()) GTEST_SKIP() << why;
inline std::string CorpusMissing()
{
    struct stat st;
    if (stat(TOLV_TESTDATA_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        return "";
    std::string why = std::string("the shared test corpus is absent: no directory ") + TOLV_TESTDATA_DIR;
    const char *required = getenv("TOLV_REQUIRE_CORPUS");
    if (required && strcmp(required, "1") == 0)
        ADD_FAILURE() << why << " (TOLV_REQUIRE_CORPUS=1 requires it)";
    return why;
}

inline int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A fresh runtime directory and prefix, set in this process's environment
// (so children inherit them), removed with everything in them at the end.
struct TestSession {
    std::string Root, RuntimeDir, Prefix, SpeakerLog;

    TestSession()
    {
        char pattern[] = "/tmp/tolv-test-XXXXXX";
        Root = mkdtemp(pattern);
        RuntimeDir = Root + "/run";
        Prefix = Root + "/prefix";
        SpeakerLog = Root + "/speaker.log";
        mkdir(RuntimeDir.c_str(), 0700);
        mkdir(Prefix.c_str(), 0700);
        mkdir((Prefix + "/drive_c").c_str(), 0700);
        setenv("TOLV_RUNTIME_DIR", RuntimeDir.c_str(), 1);
        setenv("TOLV_PREFIX", Prefix.c_str(), 1);
        setenv("TOLV_LIBPATH", TOLV_BIN_DIR, 1);
        setenv("TOLV_SPEAKER", ("log:" + SpeakerLog).c_str(), 1);
        setenv("TOLV_AUDIO", "null", 1);
        unsetenv("MMBASE");
        unsetenv("TOLVNOMEM");
        unsetenv("VELDRANE_PROCESS");
    }
    ~TestSession()
    {
        std::string cmd = "rm -rf '" + Root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    TestSession(const TestSession &) = delete;
    TestSession &operator=(const TestSession &) = delete;

    std::string DriveC(const std::string &relative = "") const { return Prefix + "/drive_c/" + relative; }
};

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Descriptors open in this process (the count includes the directory's own).
inline int OpenDescriptorCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        count++;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

// A tune file section of `notes` ("DD NN" pairs) at `tempo`, filled to 20
// note lines with rests so that it ends cleanly.
inline std::string TuneSectionText(const std::string &name, int tempo, const std::vector<std::string> &notes)
{
    std::string text = "Tune: " + name + "\n" + std::to_string(tempo) + "|\n";
    for (const std::string &n : notes)
        text += n + "|\n";
    for (size_t i = notes.size(); i < 20; i++)
        text += "15 00|\n";
    return text;
}

// What helper_tolv_client printed for one call of the alarm hook
// ("answer CODE ANSWER START-MS TOOK-MS by service|timeout"); Answer 99 when
// nothing was printed.
struct HookAnswer {
    uint32_t Answer;
    double StartMs, TookMs;
    std::string By;   // "service", "timeout", "busy" or "none"
};

inline HookAnswer ParseHookAnswer(const std::string &output)
{
    HookAnswer a{99, 0, 0, ""};
    size_t at = output.find("answer ");
    if (at != std::string::npos) {
        char code[32], by[32] = "";
        sscanf(output.c_str() + at, "answer %31s %u %lf %lf by %31s", code, &a.Answer, &a.StartMs, &a.TookMs, by);
        a.By = by;
    }
    return a;
}

// One tone of the log: speaker ("T F D"), with the time of a "T cut" line
// that followed it (the speaker was interrupted during that tone).
struct Tone {
    int64_t StartNs;
    uint32_t FrequencyHz;
    uint32_t DurationMs;
    int64_t CutNs = 0;   // 0: not cut
};

inline std::vector<Tone> ReadTones(const std::string &logPath)
{
    std::vector<Tone> tones;
    std::ifstream f(logPath);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        Tone t;
        if (!(in >> t.StartNs))
            continue;
        if (line.find(" cut") != std::string::npos) {
            if (!tones.empty())
                tones.back().CutNs = t.StartNs;
            continue;
        }
        if (in >> t.FrequencyHz >> t.DurationMs)
            tones.push_back(t);
    }
    return tones;
}

// A child process; stdout (and stderr when asked) go to a pipe read by Output().
struct Child {
    pid_t Pid = -1;
    int OutFd = -1;
    std::string Captured;

    // Reads what is available, waiting up to `timeoutMs` for `needle` to appear.
    bool WaitForOutput(const std::string &needle, int timeoutMs)
    {
        return WaitUntilFound(needle, false, timeoutMs);
    }
    // Where the first line that begins with `prefix` begins, or npos; the same
    // letters inside a line ("already" for "ready") do not count.
    size_t FindLine(const std::string &prefix) const
    {
        if (Captured.compare(0, prefix.size(), prefix) == 0)
            return 0;
        size_t at = Captured.find("\n" + prefix);
        return at == std::string::npos ? at : at + 1;
    }
    bool WaitForLine(const std::string &prefix, int timeoutMs) { return WaitUntilFound(prefix, true, timeoutMs); }
    // `tolv shell` prints "ready: ..." once its service runs; a refusal
    // ("a service is already running ...") is not it.
    bool WaitForShellReady(int timeoutMs) { return WaitForLine("ready: ", timeoutMs); }
    size_t ShellReadyAt() const { return FindLine("ready: "); }
    bool WaitUntilFound(const std::string &needle, bool atLineStart, int timeoutMs)
    {
        auto found = [&] { return (atLineStart ? FindLine(needle) : Captured.find(needle)) != std::string::npos; };
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (!found()) {
            if (MonotonicNs() > end || OutFd < 0)
                return false;
            char buf[4096];
            ssize_t n = read(OutFd, buf, sizeof buf);
            if (n > 0)
                Captured.append(buf, size_t(n));
            else if (n == 0)
                return found();
            else
                usleep(5000);
        }
        return true;
    }
    void Drain()
    {
        if (OutFd < 0)
            return;
        int flags = fcntl(OutFd, F_GETFL);
        fcntl(OutFd, F_SETFL, flags & ~O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = read(OutFd, buf, sizeof buf)) > 0)
            Captured.append(buf, size_t(n));
    }
    // Waits up to `timeoutMs` for the exit; returns the exit status, 128+signal
    // for a signal, or -1 when it has not ended (it is then killed).
    int Wait(int timeoutMs = 30000)
    {
        if (Pid < 0)
            return -1;
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(Pid, &status, WNOHANG);
            if (r == Pid)
                break;
            char buf[4096];
            ssize_t n;
            while (OutFd >= 0 && (n = read(OutFd, buf, sizeof buf)) > 0)
                Captured.append(buf, size_t(n));
            if (MonotonicNs() > end) {
                kill(Pid, SIGKILL);
                waitpid(Pid, &status, 0);
                Pid = -1;
                Drain();
                return -1;
            }
            usleep(2000);
        }
        Pid = -1;
        Drain();
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }
    ~Child()
    {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (OutFd >= 0)
            close(OutFd);
    }
};

// Sends `signal` to the child, and only to it: a child that never started
// or was already reaped has Pid -1, and kill(-1, ...) would signal every
// process we may signal.
inline void Signal(Child &child, int signal)
{
    if (child.Pid > 0)
        kill(child.Pid, signal);
}

// Starts `argv` (argv[0] a path) with this environment plus `extraEnv`
// ("NAME=value"; "NAME=" sets empty, "-NAME" removes).
inline void Spawn(Child &child, const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
                  bool mergeStderr = true)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        bool replaced = false;
        for (const std::string &x : extraEnv) {
            std::string name = x[0] == '-' ? x.substr(1) : x.substr(0, x.find('='));
            if (s.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        }
        if (!replaced)
            env.push_back(s);
    }
    for (const std::string &x : extraEnv)
        if (x[0] != '-')
            env.push_back(x);
    std::vector<char *> envp, args;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string &s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0)
        child.Pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    child.OutFd = fds[0];
}

// Runs to the end and returns the exit status; output in `*output` when given.
inline int Run(const std::vector<std::string> &argv, std::string *output = nullptr,
               const std::vector<std::string> &extraEnv = {}, int timeoutMs = 30000)
{
    Child c;
    Spawn(c, argv, extraEnv);
    int status = c.Wait(timeoutMs);
    if (output)
        *output = c.Captured;
    return status;
}

} // namespace testsupport
