// SPDX-License-Identifier: MIT
// `tolv doctor` sees what the running service sees: each broken setup is
// named with its real cause (an output that cannot open, a missing module
// with the places looked in, the recorded device error with its text, a
// service that was killed or runs another version), a service started with
// other outputs than the terminal's is judged by its own, and the doctor
// raises nothing at the service unless asked. Real `tolv shell` and
// `tolv doctor` processes against a private session.
#include "tests/service_fixture.h"

#include <fstream>
#include <regex>

namespace {

std::string Doctor(const std::vector<std::string> &args, int *status, const std::vector<std::string> &env = {},
                   const std::string &program = BinPath("tolv"))
{
    std::vector<std::string> argv = {program, "doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    *status = testsupport::Run(argv, &output, env);
    return output;
}

struct DoctorTest : ServiceTest {
    void StartShellWith(const std::vector<std::string> &env, const std::string &program = BinPath("tolv"))
    {
        Shell.Captured.clear();
        Spawn(Shell, {program, "shell"}, env);
        ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    }
    void StopShell()
    {
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
        Shell.Pid = -1;
    }
};

// Each row: the service's outputs, the terminal's (which must not count),
// and the sentence the doctor owes.
TEST_F(DoctorTest, BrokenOutputsOfTheServiceAreNamed)
{
    const std::string noServer = "unix:" + Session.Root + "/no-server";
    const std::string waves = Session.Root + "/waves.wav";
    struct Row {
        const char *Name;
        std::vector<std::string> ShellEnv, DoctorEnv;
        int Status;
        std::string Says;
    } rows[] = {
        {"an ALSA PCM that does not exist",
         {"TOLV_AUDIO=alsa:nosuch"},
         {"TOLV_AUDIO=null"},
         1,
         "PROBLEM  the service's audio output (alsa:nosuch) cannot be opened now: audio output could not be "
         "opened or written"},
        {"a speaker that cannot open",
         {"TOLV_SPEAKER=alsa:nosuch"},
         {},
         1,
         "PROBLEM  the service's speaker (alsa:nosuch) could not be opened when it started"},
        {"pulse with no sound server",
         {"TOLV_AUDIO=pulse", "PULSE_SERVER=" + noServer},
         {"TOLV_AUDIO=null", "-PULSE_SERVER"},
         1,
         "PROBLEM  the service's audio output (pulse) cannot be opened now: no sound server answers"},
        {"service on wav: and log:, terminal on outputs that cannot open",
         {"TOLV_AUDIO=wav:" + waves},
         {"TOLV_AUDIO=alsa:nosuch", "TOLV_SPEAKER=alsa:nosuch"},
         0,
         "ok       the service's audio output (wav:" + waves + ") opens"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        StartShellWith(row.ShellEnv);
        unlink(waves.c_str());   // the shell's own start check may have made it
        int status = -1;
        std::string output = Doctor({}, &status, row.DoctorEnv);
        EXPECT_EQ(status, row.Status) << output;
        EXPECT_NE(output.find(row.Says), std::string::npos) << output;
        EXPECT_NE(output.find(row.Status ? "1 problem found" : "all is well"), std::string::npos) << output;
        StopShell();
    }
    struct stat st;
    EXPECT_NE(stat(waves.c_str(), &st), 0) << "the doctor's check of a wav: output creates no file";
}

// A tree without libMDM.so: the service's record names the module as
// missing, with the directories the loader looked in.
TEST_F(DoctorTest, MissingModuleIsNamedWithThePlacesLookedIn)
{
    const std::string tree = Session.Root + "/tree";
    ASSERT_EQ(system(("mkdir '" + tree + "' && cp -a " TOLV_BIN_DIR "/tolv " TOLV_BIN_DIR "/lib*.so* '" + tree +
                      "' && rm '" + tree + "/libMDM.so'")
                         .c_str()),
              0);
    StartShellWith({"-TOLV_LIBPATH"}, tree + "/tolv");
    int status = -1;
    std::string output = Doctor({}, &status, {"-TOLV_LIBPATH"}, tree + "/tolv");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("PROBLEM  module MDM: libMDM.so is missing (looked in " + tree + ":" + tree +
                          "/tolv): no wave can play"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("ok       module TOLV: the service loaded " + tree + "/libTOLV.so"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("all is well"), std::string::npos) << output;
}

// The service's first device failure is recorded in the profile; the
// doctor shows its number and what it means.
TEST_F(DoctorTest, RecordedDeviceErrorIsShownWithItsText)
{
    ASSERT_EQ(system(("sox -n -r 8000 -c 1 -b 16 '" + Session.DriveC("B.WAV") + "' synth 0.1 sine 440 2>/dev/null")
                         .c_str()),
              0);
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n20=C:\\B.WAV\n");
    StartShellWith({"TOLV_AUDIO=alsa:nosuch"});
    Alarm({"20"});
    int status = -1;
    std::string output;
    for (int i = 0; i < 100; i++) {
        output = Doctor({}, &status, {"TOLV_AUDIO=null"});
        if (output.find("recorded audio device error") != std::string::npos)
            break;
        usleep(50000);
    }
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("PROBLEM  the service recorded audio device error 5012: audio output could not be "
                          "opened or written"),
              std::string::npos)
        << output;
}

// A service killed outright leaves its record; the doctor does not take it
// for a running one. One that runs another version is told to restart.
TEST_F(DoctorTest, KilledOrOtherVersionServiceIsSaidSo)
{
    StartShell();
    std::ifstream cmake(TOLV_SOURCE_DIR "/CMakeLists.txt");
    std::string text((std::istreambuf_iterator<char>(cmake)), std::istreambuf_iterator<char>());
    std::smatch version;
    ASSERT_TRUE(std::regex_search(text, version, std::regex("project\\(TOLV VERSION ([0-9.]+)")));
    const std::string record = Session.RuntimeDir + "/service";
    std::string published = ReadFile(record);
    ASSERT_NE(published.find("version=" + version[1].str() + "\n"), std::string::npos) << published;
    WriteFile(record, std::regex_replace(published, std::regex("version=[^\n]*"), "version=0.0.1"));
    int status = -1;
    std::string output = Doctor({}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("it is version 0.0.1 and this tolv is " + version[1].str() + ": restart it"),
              std::string::npos)
        << output;

    pid_t pid = Shell.Pid;
    Signal(Shell, SIGKILL);
    Shell.Wait(10000);
    Shell.Pid = -1;
    output = Doctor({}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("no service runs in this session: the one of process " + std::to_string(pid) +
                          " ended without stopping"),
              std::string::npos)
        << output;
}

// The doctor raises nothing: an alarm waiting behind a long tune is still
// the one served after it. With --reload it raises reload-volume, which
// then takes the waiting alarm's place, and says the service was busy.
TEST_F(DoctorTest, RaisesNothingUnlessAsked)
{
    std::vector<std::string> longNotes(5, "04 02");   // quarter notes E5 at tempo 145: about 2 s
    WriteFile(Session.DriveC("T.$$A"),
              TuneSectionText("Long", 145, longNotes) + TuneSectionText("High", 145, {"06 00"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n"
                 "20=C:\\T.$$A+Long\n21=C:\\T.$$A+High\n");
    struct Row {
        const char *Name;
        std::vector<std::string> Args;
        size_t HighTones;   // 784 Hz tones heard after the long tune
    } rows[] = {{"plain", {}, 1}, {"--reload", {"--reload"}, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        StartShell();
        size_t before = ReadTones(Session.SpeakerLog).size();
        Alarm({"20"});
        AudibleTones(1);   // the long tune has begun
        Alarm({"21"});     // waits behind it
        int status = -1;
        std::string output = Doctor(row.Args, &status);
        EXPECT_EQ(output.find("reload-volume was raised") != std::string::npos, row.Args.size() == 1) << output;
        if (!row.Args.empty()) {
            EXPECT_NE(output.find("the service is busy"), std::string::npos) << output;
        }
        // After the long tune and a margin for the next one.
        usleep(3500 * 1000);
        size_t high = 0;
        std::vector<Tone> tones = ReadTones(Session.SpeakerLog);
        for (size_t i = before; i < tones.size(); i++)
            high += tones[i].FrequencyHz == 784;
        EXPECT_EQ(high, row.HighTones);
        StopShell();
    }
}

// The profile's DOS path is shown as the service names it, one separator
// between MMBASE and the file name.
TEST_F(DoctorTest, ProfilePathIsShownWithOneSeparator)
{
    StartShellWith({"MMBASE=C:\\"});
    int status = -1;
    std::string output = Doctor({}, &status, {"MMBASE=C:\\"});
    EXPECT_NE(output.find(" (C:\\VORN.INI) is readable"), std::string::npos) << output;
    EXPECT_EQ(output.find("C:\\\\VORN.INI"), std::string::npos) << output;
}

} // namespace
