// What a real `tolv shell` sounds through and says it uses: `ready` comes as
// soon as the service runs, whatever the speaker plays, and the outputs line
// names the speaker and the audio output, which with the variables unset are
// the sound server when one answers and ALSA otherwise.
#include "tests/alsa_paced.h"
#include "tests/pulse_server.h"
#include "tests/service_fixture.h"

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
    ASSERT_TRUE(Shell.WaitForOutput("ready", 20000)) << Shell.Captured;
    int64_t readyNs = MonotonicNs();
    EXPECT_EQ(LineOf(Shell.Captured, "outputs:"), "outputs: speaker alsa:paced, audio null");
    EXPECT_LT(Shell.Captured.find("outputs:"), Shell.Captured.find("ready"));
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
    ASSERT_TRUE(Shell.WaitForOutput("ready", 20000)) << Shell.Captured;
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
    ASSERT_TRUE(shell.WaitForOutput("ready", 20000)) << shell.Captured;
    EXPECT_EQ(LineOf(shell.Captured, "outputs:"), "outputs: speaker alsa, audio alsa");
    EXPECT_TRUE(pcm.WaitFor("sound", 2, 10000)) << "the start-up tune on the default PCM";
    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0);
    EXPECT_EQ(server.Sounds(144).size(), sinkSounds);
}

} // namespace
