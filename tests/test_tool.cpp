// SPDX-License-Identifier: MIT
// The tolv command tells the truth: bad values are refused before anything
// is written (the files stay byte for byte), good ones take effect at the
// next alarm, read-only commands never write, and `tolv alarm` says who
// answered. Real `tolv` processes against a private session.
#include "tests/pulse_server.h"
#include "tests/service_fixture.h"

#include "platform/window/window.h"

#include <set>
#include <sstream>
#include <sys/stat.h>

#include <sndfile.h>

namespace {

std::string Tolv(const std::vector<std::string> &args, int *status, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = {BinPath("tolv")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    *status = testsupport::Run(argv, &output, env);
    return output;
}

// A real wave, written by sox (an independent writer), and a file that is
// not audio.
struct ToolFiles : ServiceTest {
    std::string Wave, NotAudio, Tune;
    void SetUp() override
    {
        ServiceTest::SetUp();
        Wave = Session.Root + "/beep.wav";
        NotAudio = Session.Root + "/notes.wav";
        Tune = Session.DriveC("T.$$A");
        ASSERT_EQ(system(("sox -n -r 8000 -c 1 -b 16 '" + Wave + "' synth 0.2 sine 440 2>/dev/null").c_str()), 0);
        WriteFile(NotAudio, "this is text, not a wave\n");
        WriteFile(Tune, TuneSectionText("T", 290, {"04 06"}));
        WriteFile(Session.DriveC("VORN.INI"),
                  "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=70\n[VORN2_AlarmSounds]\n20=C:\\T.$$A\n");
    }
};

TEST_F(ToolFiles, BadValuesAreRefusedAndLeaveTheFilesByteForByte)
{
    WriteFile(Session.Prefix + "/system.ini", "[system]\nwarningfrequency=500\nWarningDuration = 40\n");
    mkdir((Session.Root + "/adir").c_str(), 0700);
    struct Row {
        const char *Name;
        std::vector<std::string> Args;
        int Status;
        const char *Says;
    };
    const Row rows[] = {
        {"EnableSounds maybe", {"setting", "set", "EnableSounds", "maybe"}, 2, "TRUE or FALSE"},
        {"EnableSounds with a blank", {"setting", "set", "EnableSounds", " TRUE"}, 2, "TRUE or FALSE"},
        {"EnableSounds empty", {"setting", "set", "EnableSounds", ""}, 2, "TRUE or FALSE"},
        {"ApplyVolumeToAll 2", {"setting", "set", "ApplyVolumeToAll", "2"}, 2, "TRUE or FALSE"},
        {"Volume loud", {"setting", "set", "Volume", "loud"}, 2, "0 to 100"},
        {"Volume 101", {"setting", "set", "Volume", "101"}, 2, "0 to 100"},
        {"Volume -1", {"setting", "set", "Volume", "-1"}, 2, "0 to 100"},
        {"Volume 50x", {"setting", "set", "Volume", "50x"}, 2, "0 to 100"},
        {"Volume empty", {"setting", "set", "Volume", ""}, 2, "0 to 100"},
        {"unknown setting", {"setting", "set", "Loudness", "3"}, 2, "unknown setting"},
        {"setting without value", {"setting", "set", "Volume"}, 2, "usage"},
        {"WarningFrequency 10", {"system", "set", "WarningFrequency", "10"}, 2, "20 to 32767"},
        {"WarningFrequency 32768", {"system", "set", "WarningFrequency", "32768"}, 2, "20 to 32767"},
        {"WarningDuration 9999", {"system", "set", "WarningDuration", "9999"}, 2, "0 to 5000"},
        {"AlarmsEnabled 2", {"system", "set", "AlarmsEnabled", "2"}, 2, "0 to 1"},
        {"NoteFrequency loud", {"system", "set", "NoteFrequency", "loud"}, 2, "20 to 32767"},
        {"ErrorDuration -5", {"system", "set", "ErrorDuration", "-5"}, 2, "0 to 5000"},
        {"unknown system key", {"system", "set", "Loudness", "1"}, 2, "unknown key"},
        {"entry of a missing file", {"entry", "set", "21", "missing.wav"}, 1, "No such file"},
        {"entry of a text file", {"entry", "set", "21", NotAudio}, 1, "cannot read it as audio"},
        {"entry of a directory", {"entry", "set", "21", Session.Root + "/adir"}, 1, "not a regular file"},
        {"entry of a device", {"entry", "set", "21", "/dev/zero"}, 1, "not a regular file"},
        {"entry of a missing section", {"entry", "set", "21", Tune + "+Nothing"}, 1, "no section \"Nothing\""},
        {"entry on an unmapped drive", {"entry", "set", "21", "Q:\\X.WAV"}, 1, "not mapped"},
        {"entry volume loud", {"entry", "set", "21", Wave + "#Beep#loud"}, 2, "0 to 100"},
        {"entry volume 101", {"entry", "set", "21", Wave + "#Beep#101"}, 2, "0 to 100"},
        {"entry volume after a third #", {"entry", "set", "21", Wave + "#Beep#50#x"}, 2, "0 to 100"},
        {"entry without file", {"entry", "set", "21", "#Beep"}, 2, "empty"},
        {"entry of a request code", {"entry", "set", "999", Wave}, 2, "request code"},
        {"entry of no code", {"entry", "set", "x", Wave}, 2, "not an alarm code"},
        {"remove an absent entry", {"entry", "remove", "555"}, 1, "no entry"},
    };
    std::string profile = ReadFile(Session.DriveC("VORN.INI"));
    std::string system = ReadFile(Session.Prefix + "/system.ini");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        int status = 0;
        std::string output = Tolv(row.Args, &status);
        EXPECT_EQ(status, row.Status) << output;
        EXPECT_NE(output.find(row.Says), std::string::npos) << output;
        EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")), profile);
        EXPECT_EQ(ReadFile(Session.Prefix + "/system.ini"), system);
    }
}

// Every table of values at its edges: each one's lowest and highest value
// is taken and stored as written, one beyond either end is refused and
// leaves both files byte for byte; request codes (998, 999, 1000 to 1012)
// have no entry to set, show or remove, while 997 and 1013 do.
// A key name of 1 MB fills any list of keys; the entries around it are
// still shown, listed and removed, as the service still plays them.
TEST_F(ToolFiles, AHugeKeyHidesNoOtherEntry)
{
    const std::string huge(1u << 20, 'K');
    WriteFile(Session.DriveC("VORN.INI"), "[VORN2_AlarmSounds]\n" + huge + "=C:\\HUGE.WAV\n3=C:\\T.$$A\n" + huge +
                                               "X=x\n21=C:\\T.$$A\n");
    int status = 0;
    std::string output = Tolv({"entry", "show", "3"}, &status);
    EXPECT_EQ(status, 0) << output.substr(0, 300);
    EXPECT_NE(output.find("C:\\T.$$A"), std::string::npos) << output.substr(0, 300);
    EXPECT_EQ(output.find("no entry"), std::string::npos) << output.substr(0, 300);
    output = Tolv({"entry", "list"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("\n21 "), std::string::npos) << "listed past the huge keys: " << output.substr(0, 300);
    output = Tolv({"entry", "remove", "21"}, &status);
    EXPECT_EQ(status, 0) << output.substr(0, 300);
    EXPECT_TRUE(ReadFile(Session.DriveC("VORN.INI")) ==
                "[VORN2_AlarmSounds]\n" + huge + "=C:\\HUGE.WAV\n3=C:\\T.$$A\n" + huge + "X=x\n")
        << "only 21 is gone";
}

TEST_F(ToolFiles, ValueTablesAtTheirEdges)
{
    WriteFile(Session.Prefix + "/system.ini", "[System]\nAlarmsEnabled=1\n");
    struct Row {
        std::vector<std::string> Args;
        int Status;
        const char *File;     // "profile" or "system": where an accepted value goes
        std::string Stored;   // the line it must hold afterwards
    };
    std::vector<Row> rows = {
        {{"setting", "set", "Volume", "0"}, 0, "profile", "Volume=0"},
        {{"setting", "set", "Volume", "100"}, 0, "profile", "Volume=100"},
        {{"setting", "set", "Volume", "101"}, 2, "", ""},
        {{"setting", "set", "Volume", "-1"}, 2, "", ""},
        {{"system", "set", "AlarmsEnabled", "0"}, 0, "system", "AlarmsEnabled=0"},
        {{"system", "set", "AlarmsEnabled", "1"}, 0, "system", "AlarmsEnabled=1"},
        {{"system", "set", "AlarmsEnabled", "-1"}, 2, "", ""},
        {{"system", "set", "AlarmsEnabled", "2"}, 2, "", ""},
        {{"entry", "set", "21", Wave + "#Beep#0"}, 0, "profile", "21=" + Wave + "#Beep#0"},
        {{"entry", "set", "21", Wave + "#Beep#100"}, 0, "profile", "21=" + Wave + "#Beep#100"},
        {{"entry", "set", "21", Wave + "#Beep#101"}, 2, "", ""},
        {{"entry", "set", "21", Wave + "#Beep#-1"}, 2, "", ""},
        {{"entry", "set", "997", Wave}, 0, "profile", "997=" + Wave},
        {{"entry", "set", "1013", Wave}, 0, "profile", "1013=" + Wave},
        {{"entry", "set", "2147483648", Wave}, 0, "profile", "-2147483648=" + Wave},   // keys are signed 32-bit
        {{"entry", "set", "4294967295", Wave}, 0, "profile", "-1=" + Wave},
        {{"entry", "set", "4294967296", Wave}, 2, "", ""},
        {{"entry", "show", "1013"}, 0, "", ""},
        {{"entry", "remove", "997"}, 0, "", ""},
    };
    for (const char *key : {"WarningFrequency", "NoteFrequency", "ErrorFrequency"})
        for (const char *value : {"20", "32767"})
            rows.push_back({{"system", "set", key, value}, 0, "system", std::string(key) + "=" + value});
    for (const char *key : {"WarningFrequency", "NoteFrequency", "ErrorFrequency"})
        for (const char *value : {"19", "32768"})
            rows.push_back({{"system", "set", key, value}, 2, "", ""});
    for (const char *key : {"WarningDuration", "NoteDuration", "ErrorDuration"})
        for (const char *value : {"0", "5000"})
            rows.push_back({{"system", "set", key, value}, 0, "system", std::string(key) + "=" + value});
    for (const char *key : {"WarningDuration", "NoteDuration", "ErrorDuration"})
        for (const char *value : {"-1", "5001"})
            rows.push_back({{"system", "set", key, value}, 2, "", ""});
    for (const char *verb : {"set", "show", "remove"})
        for (const char *code : {"998", "999", "1000", "1012", "reload:0", "reload:12", "clear-error"}) {
            std::vector<std::string> args = {"entry", verb, code};
            if (std::string(verb) == "set")
                args.push_back(Wave);
            rows.push_back({args, 2, "", ""});
        }
    for (const Row &row : rows) {
        std::string name;
        for (const std::string &a : row.Args)
            name += a + " ";
        SCOPED_TRACE(name);
        std::string profile = ReadFile(Session.DriveC("VORN.INI"));
        std::string system = ReadFile(Session.Prefix + "/system.ini");
        int status = 0;
        std::string output = Tolv(row.Args, &status);
        EXPECT_EQ(status, row.Status) << output;
        if (row.Status != 0) {
            EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")), profile);
            EXPECT_EQ(ReadFile(Session.Prefix + "/system.ini"), system);
        } else if (!row.Stored.empty()) {
            std::string now = ReadFile(std::string(row.File) == "profile" ? Session.DriveC("VORN.INI")
                                                                         : Session.Prefix + "/system.ini");
            EXPECT_NE(("\n" + now).find("\n" + row.Stored + "\n"), std::string::npos) << now;
        }
    }
    EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")).find("997="), std::string::npos) << "removed";
}

// `tolv alarm` with the codes at the request codes' edges: 998, 999, 1000
// and 1012 are requests, named and answered handled by the service; 997 and
// 1013 are ordinary codes, unconfigured here, answered not handled.
TEST_F(ToolFiles, AlarmAtTheRequestCodesEdges)
{
    StartShell();
    struct Row {
        const char *Code;
        uint32_t Answer;
        const char *Meaning;   // "" for none
    };
    const Row rows[] = {
        {"997", 0, ""},           {"998", 1, "clear error"},   {"999", 1, "reload volume"},
        {"1000", 1, "reload entry"}, {"1012", 1, "reload entry"}, {"1013", 0, ""},
        {"reload:0", 1, "reload entry"}, {"reload:12", 1, "reload entry"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Code);
        int status = 0;
        std::string output = Tolv({"alarm", row.Code}, &status);
        EXPECT_EQ(status, row.Answer ? 0 : 1) << output;
        std::vector<AlarmAnswer> a = ParseAlarmOutput(output);
        ASSERT_EQ(a.size(), 1u) << output;
        EXPECT_EQ(a[0].Answer, row.Answer) << output;
        EXPECT_EQ(a[0].Source.rfind("from the service", 0), 0u) << output;
        size_t colon = output.find(": answer");
        ASSERT_NE(colon, std::string::npos) << output;
        std::string head = output.substr(0, colon);
        if (row.Meaning[0])
            EXPECT_NE(head.find(std::string("(") + row.Meaning + ")"), std::string::npos) << output;
        else
            EXPECT_EQ(head.find('('), std::string::npos) << output;
    }
}

// Good values are written as the readers take them; with a service running
// they take effect at the next alarm.
TEST_F(ToolFiles, GoodValuesTakeEffectAtTheNextAlarm)
{
    WriteFile(Session.Prefix + "/system.ini", "[system]\nwarningfrequency=500\nWarningDuration=40\n");
    StartShell();
    int status = 0;
    for (const char *word : {"no", "Off", "0", "false", "FALSE"}) {
        SCOPED_TRACE(word);
        Tolv({"setting", "set", "EnableSounds", "TRUE"}, &status);
        std::string output = Tolv({"setting", "set", "EnableSounds", word}, &status);
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("EnableSounds=FALSE\n"), std::string::npos);
        EXPECT_EQ(Alarm({"20"}).at(0).Answer, 0u) << "sounds are off: the tune is not played";
    }
    for (const char *word : {"yes", "ON", "1", "true"}) {
        SCOPED_TRACE(word);
        Tolv({"setting", "set", "EnableSounds", "FALSE"}, &status);
        std::string output = Tolv({"setting", "set", "EnableSounds", word}, &status);
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("EnableSounds=TRUE\n"), std::string::npos);
        EXPECT_EQ(Alarm({"--each", "20", "999"}).at(0).Answer, 1u) << "sounds are on: the tune plays";
    }
    std::string output = Tolv({"setting", "set", "Volume", "035"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("Volume=35\n"), std::string::npos);

    // The hand-edited lower-case key is the one the window system reads:
    // the edit goes there, and no second spelling appears.
    output = Tolv({"system", "set", "WarningFrequency", "900"}, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(ReadFile(Session.Prefix + "/system.ini"), "[system]\nwarningfrequency=900\nWarningDuration=40\n");
    EXPECT_EQ(WindowSystemValue(WindowDesktop, SystemValueWarningFrequency), 900);
    size_t before = AudibleTones().size();
    Alarm({"0"});
    std::vector<Tone> tones = AudibleTones(before + 1);
    ASSERT_GT(tones.size(), before);
    EXPECT_EQ(tones.back().FrequencyHz, 900u) << "the warning tone at the new frequency";

    // A relative wave name is stored absolute, and the service plays it
    // whatever its own working directory.
    std::string relative = "beep.wav";
    Child tool;
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(Session.Root.c_str()), 0);
        output = Tolv({"entry", "set", "21", relative + "#Beep#50"}, &status);
        ASSERT_EQ(chdir(cwd), 0);
    }
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("21=" + Wave + "#Beep#50\n"), std::string::npos)
        << ReadFile(Session.DriveC("VORN.INI"));
    EXPECT_EQ(Alarm({"21"}).at(0).Answer, 1u);
    // Under drive C: the name is a drive path.
    output = Tolv({"entry", "set", "22", Tune}, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("22=C:\\T.$$A\n"), std::string::npos);
    // --force stores what does not exist yet.
    output = Tolv({"entry", "set", "--force", "23", Session.Root + "/later.wav"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find("23=" + Session.Root + "/later.wav\n"), std::string::npos);
    output = Tolv({"entry", "remove", "23"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")).find("23="), std::string::npos);
}

// A tune that keeps the dispatcher busy: the next alarm is answered by the
// time limit, and the tool says so; --each waits, so every code sounds.
TEST_F(ToolFiles, AlarmSaysWhoAnsweredAndEachWaitsForTheSound)
{
    std::vector<std::string> longNotes(20, "00 06");
    WriteFile(Session.DriveC("LONG.$$A"), TuneSectionText("L", 100, longNotes));
    WriteFile(Session.DriveC("A.$$A"), TuneSectionText("A", 290, {"05 00", "05 00"}));
    WriteFile(Session.DriveC("B.$$A"), TuneSectionText("B", 290, {"05 06", "05 06"}));
    WriteFile(Session.DriveC("C.$$A"), TuneSectionText("C", 290, {"05 11", "05 11"}));
    WriteFile(Session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n"
                                          "0=C:\\A.$$A\n1=C:\\B.$$A\n2=C:\\C.$$A\n30=C:\\LONG.$$A\n");
    int status = 0;
    std::string output = Tolv({"alarm", "0"}, &status);
    EXPECT_NE(output.find("no service: answered by the window system's own tone"), std::string::npos) << output;
    output = Tolv({"alarm", "31"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("no service"), std::string::npos) << output;

    StartShell();
    output = Tolv({"alarm", "30", "31"}, &status);
    EXPECT_NE(output.find("alarm 30: answer 1 (taken care of)"), std::string::npos) << output;
    EXPECT_NE(output.find("from the service"), std::string::npos) << output;
    EXPECT_NE(output.find("alarm 31: answer 1 (taken care of)"), std::string::npos) << output;
    EXPECT_NE(output.find("the service is busy sounding an earlier alarm: this one follows unless a later alarm "
                          "replaces it"),
              std::string::npos)
        << output;
    Signal(Shell, SIGTERM);
    EXPECT_EQ(Shell.Wait(30000), 0);
    unlink(Session.SpeakerLog.c_str());
    close(Shell.OutFd);
    Shell.OutFd = -1;
    Shell.Captured.clear();

    StartShell();
    size_t startup = AudibleTones().size();
    output = Tolv({"alarm", "--each", "0", "1", "2"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("timed out"), std::string::npos) << output;
    EXPECT_EQ(output.find("busy"), std::string::npos) << output;
    std::vector<Tone> tones = AudibleTones(startup + 6);
    std::multiset<uint32_t> heard;
    for (size_t i = startup; i < tones.size(); i++)
        heard.insert(tones[i].FrequencyHz);
    // G5, A4 and C4: the two notes of each tune, in the order raised.
    EXPECT_EQ(heard.count(784), 2u) << output << ReadFile(Session.SpeakerLog);
    EXPECT_EQ(heard.count(440), 2u) << output;
    EXPECT_EQ(heard.count(262), 2u) << output;
    ASSERT_GE(tones.size(), startup + 6);
    EXPECT_EQ(tones[startup].FrequencyHz, 784u);
    EXPECT_EQ(tones[startup + 2].FrequencyHz, 440u);
    EXPECT_EQ(tones[startup + 4].FrequencyHz, 262u);
}

// A mono 8000 Hz 16-bit WAVE file of `frames` frames, every sample `value`.
std::string ConstantWave(int16_t value, uint32_t frames)
{
    auto put = [](std::string &s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string w = "RIFF";
    put(w, 36 + frames * 2, 4);
    w += "WAVEfmt ";
    put(w, 16, 4);
    put(w, 1, 2);
    put(w, 1, 2);
    put(w, 8000, 4);
    put(w, 16000, 4);
    put(w, 2, 2);
    put(w, 16, 2);
    w += "data";
    put(w, frames * 2, 4);
    for (uint32_t i = 0; i < frames; i++)
        put(w, uint16_t(value), 2);
    return w;
}

// --each with sounds far longer than the 200 ms probe it waits with: three
// tunes of 0.8 s each sound whole, in order, and three waves of 0.6 s each
// play whole, in order, none cut off or replaced by the next code.
TEST_F(ToolFiles, EachWaitsOutSoundsLongerThanItsProbe)
{
    std::string heardPath = Session.Root + "/heard.wav";
    setenv("TOLV_AUDIO", ("wav:" + heardPath).c_str(), 1);
    const uint32_t WaveFrames = 4800;
    const int16_t levels[] = {3000, 6000, 9000};
    std::string profile = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nApplyVolumeToAll=FALSE\n[VORN2_AlarmSounds]\n";
    const char *pitches[] = {"04 00", "04 06", "04 11"};   // G5, A4, C4 quarter notes: 399 ms at tempo 145
    for (int i = 0; i < 3; i++) {
        std::string tune = "L" + std::to_string(i) + ".$$A", wave = "W" + std::to_string(i) + ".WAV";
        WriteFile(Session.DriveC(tune), TuneSectionText("L", 145, {pitches[i], pitches[i]}));
        WriteFile(Session.DriveC(wave), ConstantWave(levels[i], WaveFrames));
        profile += std::to_string(40 + i) + "=C:\\" + tune + "\n" + std::to_string(50 + i) + "=C:\\" + wave + "#w#100\n";
    }
    WriteFile(Session.DriveC("VORN.INI"), profile);
    StartShell();
    size_t startup = AudibleTones().size();

    int status = 0;
    std::string output = Tolv({"alarm", "--each", "40", "41", "42"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("timed out"), std::string::npos) << output;
    std::vector<Tone> tones = AudibleTones(startup + 6);
    std::vector<uint32_t> heard;
    for (size_t i = startup; i < tones.size(); i++)
        heard.push_back(tones[i].FrequencyHz);
    EXPECT_EQ(heard, (std::vector<uint32_t>{784, 784, 440, 440, 262, 262})) << output << ReadFile(Session.SpeakerLog);

    output = Tolv({"alarm", "--each", "50", "51", "52"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("timed out"), std::string::npos) << output;
    // The last wave plays on after the command: wait for all of it.
    std::vector<int16_t> samples;
    int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
    do {
        usleep(50000);
        SF_INFO info = {};
        SNDFILE *f = sf_open(heardPath.c_str(), SFM_READ, &info);
        if (f == nullptr)
            continue;
        samples.assign(size_t(info.frames), 0);
        samples.resize(size_t(sf_readf_short(f, samples.data(), info.frames)));
        sf_close(f);
    } while (samples.size() < 3 * WaveFrames && MonotonicNs() < end);
    std::vector<std::pair<int16_t, size_t>> runs;   // level, frames
    for (int16_t v : samples) {
        if (v == 0)
            continue;
        if (runs.empty() || runs.back().first != v)
            runs.push_back({v, 0});
        runs.back().second++;
    }
    std::vector<std::pair<int16_t, size_t>> whole = {{3000, WaveFrames}, {6000, WaveFrames}, {9000, WaveFrames}};
    EXPECT_EQ(runs, whole) << output;
    unsetenv("TOLV_AUDIO");
}

// Commands that only read never create or rewrite a profile; a dangling
// link is reported by its target and left as it is.
TEST(ToolProfile, ReadOnlyCommandsNeverWrite)
{
    TestSession session;
    std::string link = session.DriveC("VORN.INI"), target = session.Root + "/elsewhere/VORN.INI";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    int status = 0;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"entry", "list"}, {"entry", "show", "3"}, {"setting", "show"}, {"error", "show"},
             {"setting", "set", "Volume", "20"}, {"entry", "set", "--force", "3", "/x.wav"}, {"init"}}) {
        SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
        std::string output = Tolv(args, &status);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("VORN.INI points to a missing file: " + target), std::string::npos) << output;
        char read[4096] = "";
        ASSERT_GT(readlink(link.c_str(), read, sizeof read - 1), 0);
        EXPECT_EQ(std::string(read), target);
        struct stat st;
        EXPECT_NE(stat((session.Root + "/elsewhere").c_str(), &st), 0) << "nothing made the target";
    }
    unlink(link.c_str());

    // No profile at all: reads say so and create nothing.
    std::string output = Tolv({"entry", "list"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("no profile"), std::string::npos) << output;
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0);

    // Over the store's cap: said, not listed as empty.
    WriteFile(link, "[VORN2_AlarmSounds]\n" + std::string(4u << 20, ';') + "\n");
    std::string big = ReadFile(link);
    output = Tolv({"entry", "list"}, &status);
    EXPECT_EQ(status, 1) << output.substr(0, 300);
    EXPECT_NE(output.find("larger than the 4 MiB cap"), std::string::npos);
    output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("larger than the 4 MiB cap"), std::string::npos);
    EXPECT_TRUE(ReadFile(link) == big);
}

// init restores every missing default file and never touches an existing one.
TEST(ToolInit, RestoresWhatIsMissingOnly)
{
    TestSession session;
    int status = 0;
    std::string output = Tolv({"init"}, &status);
    ASSERT_EQ(status, 0) << output;
    std::string tune = session.DriveC("SOUNDS/NOTE.$$A"), system = session.Prefix + "/system.ini";
    std::string defaultTune = ReadFile(tune), defaultSystem = ReadFile(system);
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSounds]\n0=mine\n");
    WriteFile(session.DriveC("SOUNDS/ERROR.$$A"), "my own tune\n");
    unlink(tune.c_str());
    unlink(system.c_str());
    output = Tolv({"init"}, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(ReadFile(tune), defaultTune);
    EXPECT_EQ(ReadFile(system), defaultSystem);
    EXPECT_NE(output.find("restored " + tune), std::string::npos) << output;
    EXPECT_EQ(ReadFile(session.DriveC("VORN.INI")), "[VORN2_AlarmSounds]\n0=mine\n");
    EXPECT_EQ(ReadFile(session.DriveC("SOUNDS/ERROR.$$A")), "my own tune\n");
    output = Tolv({"init"}, &status);
    EXPECT_NE(output.find("nothing changed"), std::string::npos) << output;
}

// Every command explains itself on standard output with status 0.
TEST(ToolInit, HelpForEveryCommandAndVersion)
{
    TestSession session;
    int status = 0;
    for (const char *command : {"shell", "alarm", "demo", "init", "doctor", "entry", "setting", "error", "system",
                                "tune"}) {
        SCOPED_TRACE(command);
        std::string output = Tolv({command, "--help"}, &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("usage: tolv " + std::string(command)), 0u) << output;
    }
    std::string output = Tolv({"entry", "set", "--help"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("--force"), std::string::npos);
    output = Tolv({"--version"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.find("tolv 0."), 0u) << output;
    struct stat st;
    EXPECT_NE(stat(session.DriveC("VORN.INI").c_str(), &st), 0) << "help writes nothing";
}

// The objects the dynamic loader mapped for a run, as LD_DEBUG=files tells
// them: their file names, without directories.
std::set<std::string> MappedObjects(const std::string &debugOutput)
{
    std::set<std::string> objects;
    size_t at = 0;
    while ((at = debugOutput.find("file=", at)) != std::string::npos) {
        at += 5;
        size_t end = debugOutput.find_first_of(" \t\n[", at);
        std::string path = debugOutput.substr(at, end - at);
        size_t slash = path.rfind('/');
        objects.insert(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return objects;
}

// `tolv alarm` loads the host library and, through the window system's
// hook, TOLV for the hand-over: none of what the other commands use, and
// attaching to the session that runs makes no system call that fails and
// creates no directory. The other commands still have what they need.
TEST_F(ServiceTest, AlarmMapsOnlyTheHostLibraryAndTheHandOver)
{
    StartShell();
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "alarm", "999"}, &output, {"LD_DEBUG=files"}), 0) << output;
    EXPECT_NE(output.find("from the service"), std::string::npos) << output;
    std::set<std::string> objects = MappedObjects(output);
    EXPECT_EQ(objects.count("libtolvhost.so.0"), 1u) << output;
    EXPECT_EQ(objects.count("libTOLV.so"), 1u) << "the hook's module, for the hand-over: " << output;
    for (const std::string &object : objects)
        for (const char *unwanted : {"libsndfile", "libasound", "libxcb", "libpulse", "libgtk", "libMDM", "libMMIO",
                                     "libtolv_tools", "libspeaker"})
            EXPECT_EQ(object.find(unwanted), std::string::npos) << object << " is mapped for tolv alarm";

    // Every call the program makes after the loader has found its libraries
    // succeeds (the loader's own search of the run path is not counted).
    std::string trace = Session.Root + "/alarm.trace", strace = testsupport::FindProgram("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed";
    // LeakSanitizer cannot run under ptrace; the sanitized builds' traced
    // run leaves it out.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    ASSERT_EQ(testsupport::Run({strace, "-f", "-qq", "-o", trace, BinPath("tolv"), "alarm", "999"}, &output,
                               {asanOptions}),
              0)
        << output;
    std::string calls = ReadFile(trace);
    ASSERT_NE(calls.find("libTOLV.so"), std::string::npos) << calls;
    std::istringstream lines(calls);
    std::string line;
    int failed = 0, directoriesMade = 0;
    while (std::getline(lines, line)) {
        bool loaderSearch = line.find(".so") != std::string::npos || line.find("glibc-hwcaps") != std::string::npos ||
                            line.find("/tls") != std::string::npos || line.find("/x86_64") != std::string::npos ||
                            line.find("ld.so.preload") != std::string::npos;
        // The C library asks once whether the kernel has priority-inheriting
        // futexes; a futex wait that finds its word already changed (EAGAIN)
        // is how a lock or an event is won without sleeping, not a fault.
        bool libcProbe = line.find("FUTEX_UNLOCK_PI") != std::string::npos ||
                         (line.find("futex(") != std::string::npos && line.find(" EAGAIN ") != std::string::npos);
        if (line.find(" = -1 ") != std::string::npos && !loaderSearch && !libcProbe) {
            ADD_FAILURE() << "a call that fails: " << line;
            failed++;
        }
        if (line.find("mkdir(") != std::string::npos)
            directoriesMade++;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(directoriesMade, 0);

    // The commands that live in the tools module work from the same program.
    int status = 0;
    output = Tolv({"entry", "list"}, &status);
    EXPECT_EQ(status, 0) << output;
    output = Tolv({"system", "show"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("WarningFrequency"), std::string::npos) << output;
    std::string tune = Session.DriveC("CHECK.$$A");
    WriteFile(tune, TuneSectionText("T", 290, {"04 06"}));
    output = Tolv({"tune", "render", tune, Session.Root + "/tune.wav"}, &status);
    EXPECT_EQ(status, 0) << output;
    struct stat st;
    EXPECT_EQ(stat((Session.Root + "/tune.wav").c_str(), &st), 0) << "written through libsndfile";
    output = Tolv({"doctor"}, &status);
    EXPECT_NE(output.find("service"), std::string::npos) << output;
}

// Under a GBK locale, a double-byte character whose second byte is "|"
// is not the section separator, in the tool and in the service.
TEST_F(ServiceTest, DoubleByteNamesFollowTheLocale)
{
    std::string locales = Session.Root + "/locale";
    mkdir(locales.c_str(), 0700);
    if (system("command -v localedef >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "localedef is not installed (package libc-bin / locales)";
    ASSERT_EQ(system(("localedef -i zh_CN -f GBK '" + locales + "/zh_CN.GBK' 2>/dev/null").c_str()), 0)
        << "the locales package provides the GBK charmap";
    std::vector<std::string> gbk = {"LOCPATH=" + locales, "LC_ALL=zh_CN.GBK"};
    const std::string name = "\x81\x7C.$$A";   // one double-byte character, trail byte "|"
    WriteFile(Session.DriveC(name), TuneSectionText("G", 290, {"05 00"}));
    int status = 0;
    std::string output = Tolv({"tune", "check", Session.DriveC(name)}, &status, gbk);
    EXPECT_EQ(status, 0) << output;
    output = Tolv({"tune", "check", Session.DriveC(name)}, &status, {"LC_ALL=C"});
    EXPECT_EQ(status, 1) << "in the C locale the \"|\" splits the name: " << output;

    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n20=C:\\" + name + "\n");
    Spawn(Shell, {BinPath("tolv"), "shell"}, gbk);
    ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
    size_t before = AudibleTones().size();
    EXPECT_EQ(Alarm({"20"}).at(0).Answer, 1u);
    std::vector<Tone> tones = AudibleTones(before + 1);
    ASSERT_GT(tones.size(), before);
    EXPECT_EQ(tones[before].FrequencyHz, 784u);
}

} // namespace

namespace {

// Failures name the file or directory and the reason.
TEST(ToolMessages, FailuresSayWhichFileAndWhy)
{
    TestSession session;
    int status = 0;
    std::string profile = session.DriveC("VORN.INI");
    WriteFile(profile, "[VORN2_AlarmSoundsData]\nVolume=70\n");
    // The store's lock file cannot be opened: the write fails before the
    // profile is touched.
    ASSERT_EQ(mkdir((profile + ".lock").c_str(), 0700), 0);
    std::string output = Tolv({"setting", "set", "Volume", "20"}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("cannot write the profile " + profile + ": Is a directory"), std::string::npos) << output;
    EXPECT_EQ(ReadFile(profile), "[VORN2_AlarmSoundsData]\nVolume=70\n");
    rmdir((profile + ".lock").c_str());

    // A runtime directory open to others is refused, and said so with its path.
    chmod(session.RuntimeDir.c_str(), 0755);
    output = Tolv({"shell"}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(session.RuntimeDir), std::string::npos) << output;
    EXPECT_NE(output.find("0700"), std::string::npos) << output;
    output = Tolv({"alarm", "5"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("the session directory cannot be used: runtime directory " + session.RuntimeDir),
              std::string::npos)
        << output;
    output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("PROBLEM  session directory: runtime directory " + session.RuntimeDir), std::string::npos)
        << output;

    // A tune that cannot be opened: which file, and why.
    output = Tolv({"tune", "check", session.Root + "/none.$$A"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find(session.Root + "/none.$$A: No such file or directory"), std::string::npos) << output;
}

} // namespace

namespace {

// doctor: all is well for a sound setup with a running service; each fault
// of a broken one gets its sentence, and the status is 1.
TEST_F(ToolFiles, DoctorExplainsABrokenSetup)
{
    WriteFile(Session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n"
                                          "3=C:\\T.$$A\n21=" + Wave + "#Beep#50\n");
    int status = 0;
    std::string output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("no service runs in this session"), std::string::npos) << output;
    StartShell();
    output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("all is well"), std::string::npos) << output;
    EXPECT_NE(output.find("entry 3: C:\\T.$$A is a tune"), std::string::npos) << output;
    EXPECT_NE(output.find("from " + Tune + "; preloaded"), std::string::npos) << output;
    EXPECT_NE(output.find("entry 21: " + Wave + " is a wave: 8000 Hz, 1 channel, 0.20 s"), std::string::npos)
        << output;
    EXPECT_NE(output.find("read at each alarm"), std::string::npos) << output;

    WriteFile(Session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=no\n[VORN2_AlarmSounds]\n"
                                          "3=C:\\T.$$A+Other\n21=" + NotAudio + "\n22=C:\\GONE.WAV\n05=C:\\T.$$A\n"
                                          "999=C:\\T.$$A\n21=again\n");
    WriteFile(Session.Prefix + "/system.ini", "[System]\nWarningFrequency=10\n");
    std::string before = ReadFile(Session.DriveC("VORN.INI"));
    output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 1) << output;
    for (const char *says : {"EnableSounds is \"no\", not TRUE", "entry 3: C:\\T.$$A+Other: ",
                             "no section \"Other\"", "cannot read it as audio", "GONE.WAV: No such file or directory",
                             "entry \"05\": not an alarm code", "entry 999: a request code",
                             "holds the key \"21\" more than once", "WarningFrequency=10 is outside 20 to 32767",
                             "8 problems found"}) {
        SCOPED_TRACE(says);
        EXPECT_NE(output.find(says), std::string::npos) << output;
    }
    EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")), before) << "doctor writes nothing";
}

// doctor at the edges of its tables: request codes 998, 999, 1000 and 1012
// are flagged as never looked up, 997 and 1013 are checked as sounds; the
// system values at their lowest and highest pass and one beyond is a
// problem.
TEST_F(ToolFiles, DoctorAtTheEdgesOfItsTables)
{
    std::string entries = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n";
    for (const char *code : {"997", "998", "999", "1000", "1012", "1013"})
        entries += std::string(code) + "=C:\\T.$$A\n";
    WriteFile(Session.DriveC("VORN.INI"), entries);
    WriteFile(Session.Prefix + "/system.ini", "[System]\nAlarmsEnabled=1\nWarningFrequency=20\nNoteFrequency=32767\n"
                                              "ErrorFrequency=32768\nWarningDuration=0\nNoteDuration=5000\n"
                                              "ErrorDuration=5001\n");
    StartShell();
    int status = 0;
    std::string output = Tolv({"doctor"}, &status);
    EXPECT_EQ(status, 1) << output;
    for (const char *code : {"998", "999", "1000", "1012"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(output.find(std::string("entry ") + code + ": a request code"), std::string::npos) << output;
    }
    for (const char *code : {"997", "1013"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(output.find(std::string("entry ") + code + ": C:\\T.$$A is a tune"), std::string::npos) << output;
    }
    for (const char *beyond : {"ErrorFrequency=32768 is outside 20 to 32767", "ErrorDuration=5001 is outside 0 to 5000"}) {
        SCOPED_TRACE(beyond);
        EXPECT_NE(output.find(beyond), std::string::npos) << output;
    }
    for (const char *within : {"WarningFrequency=20", "NoteFrequency=32767", "WarningDuration=0", "NoteDuration=5000"}) {
        SCOPED_TRACE(within);
        EXPECT_EQ(output.find(std::string(within) + " is outside"), std::string::npos) << output;
    }
    EXPECT_NE(output.find("6 problems found"), std::string::npos) << output;
}

} // namespace
