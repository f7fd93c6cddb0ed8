// SPDX-License-Identifier: MIT
// Test support: a private PulseAudio server. It runs as a child of the test
// with its own runtime directory, HOME, cookie and configuration (`-n` and a
// script of our own, so nothing of the machine's setup is read), the native
// protocol on a private socket with anonymous access, and one pipe sink
// clocked by the system clock. A reader thread drains the sink's FIFO and
// keeps every frame with the time it arrived, so a test can find the sounds
// the server played, their exact sample positions and when they sounded.
//
//     PulseServer server;
//     ASSERT_TRUE(server.Start(Session.Root)) << server.Error;
//     Spawn(child, {...}, server.ClientEnv());
//     server.WaitForSounds(1, 480, 5000);
//     std::vector<SinkSound> sounds = server.Sounds(480);
#pragma once
#include "tests/support.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace testsupport {

// The full path of `name` along PATH, "" when it is not installed.
inline std::string FindProgram(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Truth value: something accepts connections on the unix socket `path`.
inline bool UnixSocketAnswers(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return answered;
}

// One run of non-silent frames at the sink: frames [StartFrame, EndFrame)
// counted from the first frame the reader saw, and the CLOCK_MONOTONIC time
// at which its first and its end frame sounded.
struct SinkSound {
    uint64_t StartFrame, EndFrame;
    int64_t StartNs, EndNs;
};

struct PulseServer {
    std::string Dir, RuntimeDir, Home, Socket, Fifo, Script, ClientConfig, Log;
    std::string Error;            // why Start failed, with the server's log
    uint32_t RateHz = 48000, Channels = 2;
    // The sink's sample format: "s16le", or "float32le", whose samples the
    // reader keeps as 16-bit ones (full scale 1.0 = 32767), so everything
    // below reads 16-bit samples either way. Float at a high rate and many
    // channels makes the sink's quantum small: its blocks are PIPE_BUF
    // (4096) bytes, 0.67 ms at 192 kHz with 8 float channels.
    std::string SampleFormat = "s16le";
    Child Process;

    // ---- the server ----------------------------------------------------------

    // Starts the server in `parentDir`/pulse (made here) with a pipe sink of
    // `rateHz` and `channels` (s16le), and waits up to 15 s until its socket
    // answers. False with Error set when it did not come up.
    bool Start(const std::string &parentDir, uint32_t rateHz = 48000, uint32_t channels = 2,
               const std::string &sampleFormat = "s16le")
    {
        SampleFormat = sampleFormat;
        Dir = parentDir + "/pulse";
        RuntimeDir = Dir + "/run";
        Home = Dir + "/home";
        Socket = RuntimeDir + "/pulse/native";
        Fifo = Dir + "/sink.fifo";
        Script = Dir + "/server.pa";
        ClientConfig = Dir + "/client.conf";
        Log = Dir + "/server.log";
        RateHz = rateHz;
        Channels = channels;
        for (const std::string &d : {Dir, RuntimeDir, RuntimeDir + "/pulse", Home, Dir + "/state"})
            mkdir(d.c_str(), 0700);
        if (access(Fifo.c_str(), F_OK) != 0 && mkfifo(Fifo.c_str(), 0600) != 0) {
            Error = "cannot make the sink FIFO " + Fifo;
            return false;
        }
        // The sink is loaded before the protocol, so a socket that answers
        // means a server with its sink.
        WriteFile(Script, "load-module module-pipe-sink file=" + Fifo + " sink_name=tolv_test format=" + SampleFormat +
                              " rate=" +
                              std::to_string(rateHz) + " channels=" + std::to_string(channels) +
                              " use_system_clock_for_timing=yes\n"
                              "set-default-sink tolv_test\n"
                              "load-module module-native-protocol-unix socket=" +
                              Socket + " auth-anonymous=1\n");
        WriteFile(ClientConfig, "autospawn = no\ncookie-file = " + Dir + "/client.cookie\n");
        if (!StartReader())
            return false;
        return Launch();
    }

    // Starts the server again on the same socket and FIFO after Stop or Kill.
    bool Restart()
    {
        Stop();
        return Launch();
    }

    // Stops the server by its process id: SIGTERM, then SIGKILL after 5 s.
    void Stop() { End(SIGTERM); }

    // Kills the server at once, as a crash would.
    void Kill() { End(SIGKILL); }

    // Truth value: the server process has not ended (an ended one is reaped).
    bool Running()
    {
        if (Process.Pid <= 0)
            return false;
        if (waitpid(Process.Pid, nullptr, WNOHANG) != Process.Pid)
            return true;
        Process.Pid = -1;
        return false;
    }

    // What a client needs to reach this server and no other: for Spawn.
    std::vector<std::string> ClientEnv() const
    {
        return {"PULSE_SERVER=unix:" + Socket, "PULSE_CLIENTCONFIG=" + ClientConfig,
                "PULSE_COOKIE=" + Dir + "/client.cookie"};
    }

    // The same for libpulse in this process.
    void UseInThisProcess() const
    {
        for (const std::string &e : ClientEnv()) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }

    // Runs pactl against this server; its exit status, output in `*output`.
    int Pactl(const std::vector<std::string> &args, std::string *output = nullptr) const
    {
        std::vector<std::string> argv = {FindProgram("pactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, output, ClientEnv(), 15000);
    }

    // ---- what the sink played ---------------------------------------------------

    // Frames the reader has seen so far (also those dropped since).
    uint64_t FramesNow()
    {
        std::lock_guard<std::mutex> hold(Lock);
        return BaseFrame + Raw.size() / FrameBytes();
    }

    // Forgets the samples of the frames before `frame` (their times stay),
    // so a long run keeps little. Samples() then begins at the first kept.
    void DropFramesBefore(uint64_t frame)
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (frame <= BaseFrame)
            return;
        uint64_t drop = std::min<uint64_t>(frame - BaseFrame, Raw.size() / FrameBytes());
        Raw.erase(Raw.begin(), Raw.begin() + long(drop * FrameBytes()));
        BaseFrame += drop;
    }

    // The first frame from `from` on with a sample above `level` in any
    // channel, looked for without copying: true with `*frame` set.
    bool FirstLoudFrame(uint64_t from, int level, uint64_t *frame)
    {
        std::lock_guard<std::mutex> hold(Lock);
        const int16_t *s = reinterpret_cast<const int16_t *>(Raw.data());
        uint64_t frames = Raw.size() / FrameBytes();
        for (uint64_t f = from > BaseFrame ? from - BaseFrame : 0; f < frames; f++)
            for (uint32_t c = 0; c < Channels; c++)
                if (std::abs(int(s[f * Channels + c])) > level) {
                    *frame = BaseFrame + f;
                    return true;
                }
        return false;
    }

    // Every sample the sink played, interleaved.
    std::vector<int16_t> Samples()
    {
        std::lock_guard<std::mutex> hold(Lock);
        std::vector<int16_t> samples(Raw.size() / 2);
        memcpy(samples.data(), Raw.data(), samples.size() * 2);
        return samples;
    }

    // When `frame` sounded. The sink writes each block as its time comes, and
    // a read can only be late, so the earliest-looking read of the server's
    // run gives the clock: frame f sounded at T0 + f / rate.
    int64_t FrameNs(uint64_t frame)
    {
        std::lock_guard<std::mutex> hold(Lock);
        return FrameNsLocked(frame);
    }

    // When the read that delivered `frame` returned: the server had written
    // it into the sink by then, so it is never before what caused it (a
    // sink that writes ahead makes FrameNs early by up to its block).
    int64_t DeliveredNs(uint64_t frame)
    {
        std::lock_guard<std::mutex> hold(Lock);
        int64_t ns = 0;
        for (const SinkRead &r : Reads)
            if (r.StartFrame <= frame)
                ns = r.Ns;
        return ns;
    }

    // The runs of frames above `threshold` in any channel, split where at
    // least `minSilenceFrames` silent frames lie between them.
    std::vector<SinkSound> Sounds(uint32_t minSilenceFrames, int16_t threshold = 64)
    {
        std::lock_guard<std::mutex> hold(Lock);
        std::vector<SinkSound> sounds;
        const int16_t *s = reinterpret_cast<const int16_t *>(Raw.data());
        uint64_t frames = Raw.size() / FrameBytes();
        uint64_t lastLoud = 0;
        bool inSound = false;
        for (uint64_t i = 0; i < frames; i++) {
            bool loud = false;
            for (uint32_t c = 0; c < Channels; c++)
                loud = loud || abs(s[i * Channels + c]) > threshold;
            if (!loud)
                continue;
            uint64_t f = BaseFrame + i;
            if (!inSound || f - lastLoud > minSilenceFrames) {
                if (inSound)
                    sounds.back().EndFrame = lastLoud + 1;
                sounds.push_back({f, f + 1, 0, 0});
                inSound = true;
            }
            lastLoud = f;
        }
        if (inSound)
            sounds.back().EndFrame = lastLoud + 1;
        for (SinkSound &sound : sounds) {
            sound.StartNs = FrameNsLocked(sound.StartFrame);
            sound.EndNs = FrameNsLocked(sound.EndFrame);
        }
        return sounds;
    }

    // The median count of frames between sign changes of the first channel
    // within `sound`: half the period of a square wave (54.5 at 440 Hz and
    // 48 kHz), so that two tones can be told apart. 0 when none is kept.
    double HalfPeriodFrames(const SinkSound &sound)
    {
        std::lock_guard<std::mutex> hold(Lock);
        const int16_t *s = reinterpret_cast<const int16_t *>(Raw.data());
        uint64_t frames = Raw.size() / FrameBytes();
        if (sound.StartFrame < BaseFrame || sound.EndFrame > BaseFrame + frames)
            return 0;
        std::vector<uint64_t> runs;
        uint64_t lastChange = 0;
        bool seenChange = false;
        for (uint64_t f = sound.StartFrame + 1; f < sound.EndFrame; f++) {
            int16_t before = s[(f - 1 - BaseFrame) * Channels], now = s[(f - BaseFrame) * Channels];
            if ((before < 0) == (now < 0))
                continue;
            if (seenChange)
                runs.push_back(f - lastChange);
            lastChange = f;
            seenChange = true;
        }
        if (runs.empty())
            return 0;
        std::sort(runs.begin(), runs.end());
        return double(runs[runs.size() / 2]);
    }

    // Waits up to `timeoutMs` until at least `count` sounds have played and
    // the last is followed by `minSilenceFrames` of silence. Truth value.
    bool WaitForSounds(size_t count, uint32_t minSilenceFrames, int timeoutMs)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::vector<SinkSound> sounds = Sounds(minSilenceFrames);
            if (sounds.size() >= count && FramesNow() >= sounds.back().EndFrame + minSilenceFrames)
                return true;
            if (MonotonicNs() > end)
                return false;
            usleep(10000);
        }
    }

    PulseServer() = default;
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;
    ~PulseServer()
    {
        Stop();
        StopReader();
    }

private:
    struct SinkRead {
        uint64_t StartFrame;      // first frame of the read
        int64_t Ns;               // when the read returned
        uint32_t Epoch;           // which run of the server delivered it
    };
    std::mutex Lock;              // guards Raw, Reads, Epoch, EpochStartFrame
    std::vector<uint8_t> Raw;     // 16-bit samples of the frames from BaseFrame on
    uint64_t BaseFrame = 0;
    std::vector<SinkRead> Reads;
    uint32_t Epoch = 0;
    std::vector<uint64_t> EpochStartFrame;
    std::thread Reader;
    int FifoFd = -1;
    int StopPipe[2] = {-1, -1};

    uint32_t FrameBytes() const { return 2 * Channels; }

    int64_t FrameNsLocked(uint64_t frame) const
    {
        // The run of the server that played `frame`.
        uint32_t epoch = 0;
        for (uint32_t e = 0; e < EpochStartFrame.size(); e++)
            if (frame >= EpochStartFrame[e])
                epoch = e;
        bool have = false;
        int64_t t0 = 0;
        for (const SinkRead &r : Reads) {
            if (r.Epoch != epoch)
                continue;
            int64_t t = r.Ns - int64_t(r.StartFrame * 1000000000 / RateHz);
            if (!have || t < t0)
                t0 = t;
            have = true;
        }
        return t0 + int64_t(frame * 1000000000 / RateHz);
    }

    bool StartReader()
    {
        if (Reader.joinable())
            return true;
        // Read and write, so the FIFO never reports an end while no server
        // holds it, and the reader lives through a restart.
        FifoFd = open(Fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (FifoFd < 0 || pipe2(StopPipe, O_CLOEXEC) != 0) {
            Error = "cannot open the sink FIFO " + Fifo;
            return false;
        }
        Reader = std::thread([this] { ReadSink(); });
        return true;
    }

    void StopReader()
    {
        if (Reader.joinable()) {
            char c = 0;
            if (write(StopPipe[1], &c, 1) != 1) {
            }
            Reader.join();
        }
        for (int *fd : {&FifoFd, &StopPipe[0], &StopPipe[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    void ReadSink()
    {
        std::vector<uint8_t> buffer(1 << 16);
        const bool isFloat = SampleFormat == "float32le";
        std::vector<uint8_t> carry;   // the bytes of a float cut by a read's end
        for (;;) {
            pollfd p[2] = {{FifoFd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                return;
            ssize_t n = read(FifoFd, buffer.data(), buffer.size());
            int64_t now = MonotonicNs();
            if (n <= 0)
                continue;
            std::vector<uint8_t> samples;
            if (isFloat) {
                carry.insert(carry.end(), buffer.begin(), buffer.begin() + n);
                size_t whole = carry.size() / 4;
                samples.resize(whole * 2);
                for (size_t i = 0; i < whole; i++) {
                    float v;
                    memcpy(&v, &carry[i * 4], 4);
                    double scaled = std::max(-1.0, std::min(1.0, double(v))) * 32767.0;
                    int16_t out = int16_t(std::lround(scaled));
                    memcpy(&samples[i * 2], &out, 2);
                }
                carry.erase(carry.begin(), carry.begin() + long(whole * 4));
            } else
                samples.assign(buffer.begin(), buffer.begin() + n);
            std::lock_guard<std::mutex> hold(Lock);
            Reads.push_back({BaseFrame + Raw.size() / FrameBytes(), now, Epoch});
            Raw.insert(Raw.end(), samples.begin(), samples.end());
        }
    }

    bool Launch()
    {
        std::string program = FindProgram("pulseaudio");
        if (program.empty()) {
            Error = "pulseaudio is not installed";
            return false;
        }
        {
            std::lock_guard<std::mutex> hold(Lock);
            if (!Reads.empty())
                Epoch++;
            EpochStartFrame.resize(Epoch + 1);
            EpochStartFrame[Epoch] = BaseFrame + Raw.size() / FrameBytes();
        }
        unlink(Socket.c_str());   // left behind by a server that was killed
        // No D-Bus and no X: the server must not find or start anything of
        // the machine's session.
        Spawn(Process,
              {program, "-n", "-F", Script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--system=no", "--realtime=no", "--high-priority=no", "--log-target=file:" + Log},
              {"HOME=" + Home, "XDG_RUNTIME_DIR=" + RuntimeDir, "XDG_CONFIG_HOME=" + Home + "/.config",
               "XDG_STATE_HOME=" + Home + "/.state", "PULSE_RUNTIME_PATH=" + RuntimeDir + "/pulse",
               "PULSE_STATE_PATH=" + Dir + "/state", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + Dir + "/no-bus",
               "-DISPLAY", "-PULSE_SERVER", "-PULSE_CLIENTCONFIG", "-PULSE_COOKIE"});
        if (Process.Pid <= 0) {
            Error = "cannot start " + program;
            return false;
        }
        int64_t end = MonotonicNs() + 15000 * 1000000LL;
        while (MonotonicNs() < end) {
            int status = 0;
            if (waitpid(Process.Pid, &status, WNOHANG) == Process.Pid) {
                Process.Pid = -1;
                Error = "pulseaudio ended at its start: " + ReadFile(Log);
                return false;
            }
            if (UnixSocketAnswers(Socket))
                return true;
            usleep(10000);
        }
        Error = "pulseaudio did not answer within 15 s: " + ReadFile(Log);
        End(SIGKILL);
        return false;
    }

    void End(int signal)
    {
        if (Process.Pid <= 0)
            return;
        Signal(Process, signal);
        Process.Wait(5000);
        // Take in what the server wrote before it ended, so that the next
        // run's frames start a clock of their own.
        for (int i = 0; i < 200 && FifoFd >= 0; i++) {
            int queued = 0;
            if (ioctl(FifoFd, FIONREAD, &queued) != 0 || queued == 0)
                break;
            usleep(1000);
        }
    }
};

} // namespace testsupport
