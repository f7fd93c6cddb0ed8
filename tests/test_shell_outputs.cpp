// SPDX-License-Identifier: MIT
// What a real `tolv shell` sounds through and says it uses: `ready` comes as
// soon as the service runs, whatever the speaker plays; the outputs line
// names the speaker and the audio output, which with the variables unset are
// the sound server when one answers and ALSA otherwise; and a tune raised
// through the shell keeps its schedule on the log:, alsa and pulse speakers.
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/service_fixture.h"
#include "tests/tune_timing.h"

#include <functional>

namespace {

// The line of the shell's output that starts with `prefix`, "" when none.
std::string LineOf(const std::string &output, const std::string &prefix)
{
    size_t at = output.find(prefix);
    if (at == std::string::npos)
        return "";
    return output.substr(at, output.find('\n', at) - at);
}

// Truth value: this machine has a PC speaker, which the unset speaker
// setting takes before anything else.
bool HasPcSpeaker()
{
    return ReadFile("/proc/bus/input/devices").find("pcspkr") != std::string::npos;
}

// The start-up tune at tempo 200: a whole note of 1034 ms, then a quarter
// note, so its second note starts a second after the first.
const char StartupTune[] = "START.$$A";

struct ShellOutputsTest : ServiceTest {
    void SetUp() override
    {
        ServiceTest::SetUp();
        WriteFile(Session.DriveC(StartupTune), TuneSectionText("Start", 200, {"00 06", "04 04"}));
        WriteProfile(std::string("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n7=C:\\") +
                     StartupTune + "\n");
    }
};

TEST_F(ShellOutputsTest, ReadyComesBeforeTheStartupTunesSecondNote)
{
    PacedPcm pcm(Session.Root);
    int64_t spawnNs = MonotonicNs();
    Spawn(Shell, {BinPath("tolv"), "shell"}, {"TOLV_SPEAKER=alsa:paced"});
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    int64_t readyNs = MonotonicNs();
    EXPECT_EQ(LineOf(Shell.Captured, "outputs:"), "outputs: speaker alsa:paced, audio null");
    EXPECT_LT(Shell.Captured.find("outputs:"), Shell.ShellReadyAt());
    ASSERT_TRUE(pcm.WaitFor("sound", 2, 10000));
    std::vector<PacedEvent> notes = pcm.EventsOf("sound");
    EXPECT_GT(notes[0].TimeNs, spawnNs);
    EXPECT_LT(readyNs, notes[1].TimeNs) << "ready only came after the start-up tune's first note";
}

TEST_F(ShellOutputsTest, UnsetOutputsAreTheServerWhenItAnswersElseAlsa)
{
    if (FindProgram("pulseaudio").empty())
        GTEST_SKIP() << "pulseaudio is not installed";
    if (HasPcSpeaker())
        GTEST_SKIP() << "this machine has a PC speaker, which the speaker takes first";
    PacedPcm pcm(Session.Root, "paced", true);
    PulseServer server;
    ASSERT_TRUE(server.Start(Session.Root)) << server.Error;
    std::vector<std::string> unset = {"-TOLV_SPEAKER", "-TOLV_AUDIO"};

    // A server answers: both outputs are pulse, and the start-up tune sounds
    // at its sink, not on ALSA.
    std::vector<std::string> env = server.ClientEnv();
    env.insert(env.end(), unset.begin(), unset.end());
    Spawn(Shell, {BinPath("tolv"), "shell"}, env);
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    EXPECT_EQ(LineOf(Shell.Captured, "outputs:"), "outputs: speaker pulse, audio pulse");
    EXPECT_TRUE(server.WaitForSounds(2, 144, 10000)) << "the start-up tune at the server's sink";
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(10000), 0);
    EXPECT_TRUE(pcm.EventsOf("sound").empty());

    // No server: both are alsa, and the tune sounds on ALSA's default PCM.
    server.Stop();
    size_t sinkSounds = server.Sounds(144).size();
    Child shell;
    Spawn(shell, {BinPath("tolv"), "shell"}, env);
    ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
    EXPECT_EQ(LineOf(shell.Captured, "outputs:"), "outputs: speaker alsa, audio alsa");
    EXPECT_TRUE(pcm.WaitFor("sound", 2, 10000)) << "the start-up tune on the default PCM";
    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0);
    EXPECT_EQ(server.Sounds(144).size(), sinkSounds);
}

TEST_F(ShellOutputsTest, RaisedTuneKeepsItsScheduleOnEveryBackEnd)
{
    std::vector<TuneSound> tune = TwentyNoteTune();
    WriteFile(Session.DriveC("TWENTY.$$A"), TuneSectionText("Twenty", TwentyNoteTempo, NoteLines(tune)));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n8=C:\\TWENTY.$$A\n");
    PacedPcm pcm(Session.Root);
    PulseServer server;
    bool havePulse = !FindProgram("pulseaudio").empty();
    if (havePulse) {
        ASSERT_TRUE(server.Start(Session.Root)) << server.Error;
    }
    std::vector<std::string> pulseEnv = server.ClientEnv();
    pulseEnv.push_back("TOLV_SPEAKER=pulse");
    uint64_t from = 0;

    struct BackEnd {
        const char *Name;
        bool Available;
        bool (*Keeps)(const std::vector<double> &);
        std::vector<std::string> Env;
        std::function<void()> Before;                 // forget what was recorded
        std::function<std::vector<double>()> Starts;  // the note starts, ms
    } backEnds[] = {
        {"log", true, KeepsTimeUnderLoad, {},
         [&] { WriteFile(Session.SpeakerLog, ""); },
         [&] {
             std::vector<double> starts;
             for (const Tone &t : AudibleTones(20, 8000))
                 starts.push_back(double(t.StartNs) / 1e6);
             return starts;
         }},
        {"alsa", true, KeepsTime, {"TOLV_SPEAKER=alsa:paced"},
         [&] { pcm.Clear(); },
         [&] {
             pcm.WaitFor("sound", 20, 8000);
             std::vector<double> starts;
             for (const PacedEvent &e : pcm.EventsOf("sound"))
                 starts.push_back(double(e.Pos) * 1000.0 / 48000);
             return starts;
         }},
        {"pulse", havePulse, KeepsTime, pulseEnv,
         [&] { from = server.FramesNow(); },
         [&] {
             std::vector<double> starts;
             int64_t end = MonotonicNs() + 8000 * 1000000LL;
             do {
                 usleep(50000);
                 starts.clear();
                 for (const SinkSound &s : server.Sounds(144))
                     if (s.StartFrame >= from)
                         starts.push_back(double(s.StartFrame) * 1000.0 / 48000);
             } while (starts.size() < 20 && MonotonicNs() < end);
             usleep(300000);   // the last note ends
             return starts;
         }},
    };
    for (const BackEnd &b : backEnds) {
        SCOPED_TRACE(b.Name);
        if (!b.Available)
            continue;
        Child shell;
        Spawn(shell, {BinPath("tolv"), "shell"}, b.Env);
        ASSERT_TRUE(shell.WaitForShellReady(20000)) << shell.Captured;
        // Up to three tunes: a run spoilt by a loaded machine is tried again.
        std::string runs;
        bool kept = false;
        for (int attempt = 0; attempt < 3 && !kept; attempt++) {
            b.Before();
            ASSERT_EQ(Alarm({"8"}).at(0).Answer, 1u);
            std::vector<double> errors = StartErrorsMs(tune, b.Starts());
            runs += "\nrun " + std::to_string(attempt) + " errors (ms):" + DescribeErrors(errors);
            kept = b.Keeps(errors);
            usleep(200000);
        }
        EXPECT_TRUE(kept) << "no tune kept its notes on time" << runs;
        Signal(shell, SIGTERM);
        EXPECT_EQ(shell.Wait(10000), 0);
    }
}

} // namespace
