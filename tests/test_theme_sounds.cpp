// SPDX-License-Identifier: MIT
// Sound-theme names played by the running service: a fixture theme of the
// test's own that inherits from the installed freedesktop theme and overrides
// one id, heard on the wav: output and compared frame by frame with what was
// written (the fixture) or an independent decode of the .oga (sox); names that
// resolve to nothing answer as missing files do; a preloaded code opens no
// theme file at alarm time.
#include "tests/service_fixture.h"

#include <sndfile.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cmath>

namespace {

const char *const FreedesktopBell = "/usr/share/sounds/freedesktop/stereo/bell.oga";

struct Frames {
    uint32_t RateHz = 0, Channels = 0;
    std::vector<int16_t> Samples;
    size_t Count() const { return Channels ? Samples.size() / Channels : 0; }
};

Frames ReadWav(const std::string &path)
{
    Frames f;
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return f;
    f.RateHz = uint32_t(info.samplerate);
    f.Channels = uint32_t(info.channels);
    f.Samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(file, f.Samples.data(), info.frames);
    sf_close(file);
    return f;
}

// The fixture's own sound: 0.1 s of a stereo pattern at the freedesktop
// files' rate, so the WAV output (made at the first play's format) takes it
// unconverted.
std::vector<int16_t> FixtureSamples()
{
    std::vector<int16_t> s;
    for (int i = 0; i < 4410; i++) {
        int16_t v = int16_t((i * 37) % 20000 - 10000);
        s.push_back(v);
        s.push_back(int16_t(-v));
    }
    return s;
}

bool WriteFixtureWav(const std::string &path)
{
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    std::vector<int16_t> s = FixtureSamples();
    sf_writef_short(f, s.data(), sf_count_t(s.size() / 2));
    return sf_close(f) == 0;
}

// Opens seen under the watched folders since the last call.
struct OpenWatch {
    int Fd = -1;
    OpenWatch() { Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
    ~OpenWatch()
    {
        if (Fd >= 0)
            close(Fd);
    }
    bool Watch(const std::string &dir) { return inotify_add_watch(Fd, dir.c_str(), IN_OPEN) >= 0; }
    std::vector<std::string> Take()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = read(Fd, buffer, sizeof buffer)) > 0)
            for (char *p = buffer; p < buffer + n;) {
                inotify_event *e = reinterpret_cast<inotify_event *>(p);
                names.push_back(e->len ? e->name : "(folder)");
                p += sizeof(inotify_event) + e->len;
            }
        return names;
    }
};

struct ThemeSoundsTest : ServiceTest {
    std::string Waves, ThemeDir;

    void SetUp() override
    {
        ServiceTest::SetUp();
        struct stat st;
        if (stat(FreedesktopBell, &st) != 0)
            GTEST_SKIP() << "the sound-theme-freedesktop package is not installed (no " << FreedesktopBell << ")";
        if (system("command -v sox >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed; it decodes the .oga independently";
        std::string data = Session.Root + "/data";
        ThemeDir = data + "/sounds/tolvtest";
        ASSERT_EQ(system(("mkdir -p '" + ThemeDir + "/stereo'").c_str()), 0);
        WriteFile(ThemeDir + "/index.theme",
                  "[Sound Theme]\nName=TOLV test\nInherits=freedesktop\nDirectories=stereo\n\n[stereo]\n"
                  "OutputProfile=stereo\n");
        ASSERT_TRUE(WriteFixtureWav(ThemeDir + "/stereo/dialog-warning.wav"));
        Waves = Session.Root + "/waves.wav";
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_DATA_DIRS", "/usr/share", 1);
        setenv("LC_ALL", "C", 1);
        setenv("TOLV_AUDIO", ("wav:" + Waves).c_str(), 1);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DATA_DIRS");
        unsetenv("LC_ALL");
    }
    // Frames of the WAV output once it holds at least `count` and has stopped
    // growing.
    Frames WaitForFrames(size_t count, int timeoutMs = 10000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        Frames f = ReadWav(Waves);
        while (f.Count() < count && MonotonicNs() < end) {
            usleep(20000);
            f = ReadWav(Waves);
        }
        usleep(100000);
        return ReadWav(Waves);
    }
    static std::vector<int16_t> SoxDecode(const std::string &file)
    {
        char pattern[] = "/tmp/tolv-sox-XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        std::string out;
        int rc = testsupport::Run({"/bin/sh", "-c", "sox -D '" + file + "' -t raw -e signed-integer -b 16 -L '" +
                                                        std::string(pattern) + "'"},
                                  &out);
        std::string raw = ReadFile(pattern);
        unlink(pattern);
        EXPECT_EQ(rc, 0) << out;
        std::vector<int16_t> s(raw.size() / 2);
        memcpy(s.data(), raw.data(), s.size() * 2);
        return s;
    }
};

// The largest difference between `heard` from frame `at` on and `expected`.
int MaxDifference(const Frames &heard, size_t at, const std::vector<int16_t> &expected)
{
    if ((at * heard.Channels + expected.size()) > heard.Samples.size())
        return 65536;
    int worst = 0;
    for (size_t i = 0; i < expected.size(); i++)
        worst = std::max(worst, std::abs(int(heard.Samples[at * heard.Channels + i]) - int(expected[i])));
    return worst;
}

TEST_F(ThemeSoundsTest, ThemeNamesPlayTheFilesTheThemeGives)
{
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=100\nTheme=tolvtest\n"
                 "[VORN2_AlarmSounds]\n0=theme:nothing-like-this\n11=theme:bell\n12=theme:dialog-warning\n"
                 "13=theme:dialog-warning-foo\n14=theme:nothing-like-this\n15=C:\\NOT-THERE.WAV\n");
    StartShell();
    std::vector<int16_t> bell = SoxDecode(FreedesktopBell);
    ASSERT_GT(bell.size(), 2000u);
    std::vector<int16_t> fixture = FixtureSamples();

    // Inherited from freedesktop: the .oga as sox decodes it (Vorbis decoders
    // may round a sample differently by one).
    ASSERT_EQ(Alarm({"11"}).at(0).Answer, 1u);
    Frames heard = WaitForFrames(bell.size() / 2);
    ASSERT_EQ(heard.RateHz, 44100u);
    ASSERT_EQ(heard.Channels, 2u);
    ASSERT_EQ(heard.Count(), bell.size() / 2);
    EXPECT_LE(MaxDifference(heard, 0, bell), 1);

    // Overridden by the fixture, and reached again from a longer id.
    size_t at = heard.Count();
    for (const char *code : {"12", "13"}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(Alarm({code}).at(0).Answer, 1u);
        heard = WaitForFrames(at + fixture.size() / 2);
        ASSERT_EQ(heard.Count(), at + fixture.size() / 2);
        EXPECT_EQ(MaxDifference(heard, at, fixture), 0) << "the fixture's frames exactly";
        at = heard.Count();
    }

    // A name found nowhere answers as a missing file does: not taken for 14
    // and 15; for the warning, the window system's own tone.
    std::vector<AlarmAnswer> a = Alarm({"14", "15"});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].Answer, 0u);
    EXPECT_EQ(a[1].Answer, a[0].Answer);
    ASSERT_EQ(Alarm({"0"}).at(0).Answer, 1u);
    std::vector<Tone> tones = AudibleTones(1);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].FrequencyHz, 1000u);
    usleep(200000);
    EXPECT_EQ(ReadWav(Waves).Count(), at) << "nothing was played for the unresolved names";
}

// A preloaded code resolves its theme name when its slot is loaded, never at
// alarm time; the slot remembers the entry's text, so a reload of an
// unchanged entry resolves nothing either, and a changed one does.
TEST_F(ThemeSoundsTest, PreloadedThemeEntryOpensNoThemeFileAtAlarmTime)
{
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=100\nTheme=tolvtest\n"
                 "[VORN2_AlarmSounds]\n3=theme:bell\n11=theme:bell\n");
    OpenWatch watch;
    ASSERT_TRUE(watch.Watch(ThemeDir)) << strerror(errno);
    ASSERT_TRUE(watch.Watch(ThemeDir + "/stereo")) << strerror(errno);
    StartShell();
    std::vector<std::string> opened = watch.Take();
    EXPECT_NE(std::find(opened.begin(), opened.end(), "index.theme"), opened.end())
        << "the start-up load of slot 3 read the theme";

    std::vector<int16_t> bell = SoxDecode(FreedesktopBell);
    std::vector<AlarmAnswer> a = Alarm({"3", "1003"});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].Answer, 1u);
    Frames heard = WaitForFrames(bell.size() / 2);
    ASSERT_EQ(heard.Count(), bell.size() / 2);
    EXPECT_LE(MaxDifference(heard, 0, bell), 1) << "the preloaded bell";
    opened = watch.Take();
    EXPECT_TRUE(opened.empty()) << "opened at alarm time: " << opened[0];

    // The watch sees what an uncached theme entry opens.
    ASSERT_EQ(Alarm({"11"}).at(0).Answer, 1u);
    WaitForFrames(bell.size());
    opened = watch.Take();
    EXPECT_NE(std::find(opened.begin(), opened.end(), "index.theme"), opened.end());

    // A changed entry is resolved by its reload, then plays without a look
    // at the theme.
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=100\nTheme=tolvtest\n"
                 "[VORN2_AlarmSounds]\n3=theme:dialog-warning\n");
    ASSERT_EQ(Alarm({"1003"}).at(0).Answer, 1u);
    opened = watch.Take();
    EXPECT_NE(std::find(opened.begin(), opened.end(), "dialog-warning.wav"), opened.end());
    ASSERT_EQ(Alarm({"3"}).at(0).Answer, 1u);
    std::vector<int16_t> fixture = FixtureSamples();
    heard = WaitForFrames(bell.size() + fixture.size() / 2);
    EXPECT_EQ(MaxDifference(heard, bell.size(), fixture), 0);
    opened = watch.Take();
    EXPECT_TRUE(opened.empty()) << "opened at alarm time: " << opened[0];
}

// A sound panel's custom theme changed on disk while the shell runs: the
// preloaded code follows within 6 s (the folder look every 5 s, the reload
// between requests), and its own alarms still open no sound file. A
// switched-off sound then answers as a missing file; a changed Theme is
// taken at the setting's own request.
TEST_F(ThemeSoundsTest, ChangedCustomSoundReachesAPreloadedCodeWithinSixSeconds)
{
    std::string custom = Session.Root + "/data/sounds/__custom";
    ASSERT_EQ(mkdir(custom.c_str(), 0700), 0);
    WriteFile(custom + "/index.theme", "[Sound Theme]\nName=Custom\nInherits=tolvtest\nDirectories=.\n\n[.]\n");
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=100\nTheme=__custom\n"
                 "[VORN2_AlarmSounds]\n3=theme:dialog-warning\n");
    StartShell();
    std::vector<int16_t> fixture = FixtureSamples();
    ASSERT_EQ(Alarm({"3"})[0].Answer, 1u);
    Frames heard = WaitForFrames(fixture.size() / 2);
    ASSERT_EQ(heard.Count(), fixture.size() / 2);
    EXPECT_EQ(MaxDifference(heard, 0, fixture), 0) << "the inherited theme's sound";

    // The user's own sound, put in place as a panel does (a new name, renamed in).
    std::vector<int16_t> own(fixture.size());
    for (size_t i = 0; i < own.size(); i++)
        own[i] = int16_t(-fixture[i] / 2);
    {
        SF_INFO info = {};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open((Session.Root + "/own.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_short(f, own.data(), sf_count_t(own.size() / 2));
        sf_close(f);
    }
    ASSERT_EQ(rename((Session.Root + "/own.wav").c_str(), (custom + "/dialog-warning.wav").c_str()), 0);
    int64_t changed = MonotonicNs();
    OpenWatch watch;
    ASSERT_TRUE(watch.Watch(custom));
    ASSERT_TRUE(watch.Watch(ThemeDir + "/stereo"));
    usleep(useconds_t((changed + 6000000000LL - MonotonicNs()) / 1000));
    watch.Take();   // the reload's own opens, off any alarm
    ASSERT_EQ(Alarm({"3"})[0].Answer, 1u);
    size_t at = heard.Count();
    heard = WaitForFrames(at + own.size() / 2);
    ASSERT_EQ(heard.Count(), at + own.size() / 2);
    EXPECT_EQ(MaxDifference(heard, at, own), 0) << "the custom sound, 6 s after it was put in place";
    for (const std::string &name : watch.Take())
        EXPECT_EQ(name.find(".wav"), std::string::npos) << "a sound file opened on the alarm's way: " << name;

    // Switched off in the custom theme: answered as a missing file.
    WriteFile(custom + "/dialog-warning.disabled", "");
    usleep(6000000);
    ASSERT_EQ(Alarm({"3"})[0].Answer, 0u);

    // Another theme by setting: the request that tells the service reloads it.
    std::string output;
    ASSERT_EQ(testsupport::Run({BinPath("tolv"), "setting", "set", "Theme", "tolvtest"}, &output), 0) << output;
    ASSERT_EQ(Alarm({"3"})[0].Answer, 1u);
    at = heard.Count();
    heard = WaitForFrames(at + fixture.size() / 2);
    ASSERT_EQ(heard.Count(), at + fixture.size() / 2);
    EXPECT_EQ(MaxDifference(heard, at, fixture), 0) << "tolvtest's sound again";
}

} // namespace

namespace {

// `tolv entry set` and `tolv doctor` show what a theme: name comes to; a
// name found nowhere is refused like a missing file, before anything is
// written.
TEST_F(ThemeSoundsTest, ToolsShowWhatThemeNamesResolveTo)
{
    const std::string profile = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nTheme=tolvtest\n[VORN2_AlarmSounds]\n";
    WriteProfile(profile);
    struct Case {
        const char *Name, *File;
        int Status;
        std::string Shown;   // in the output; for refusals the profile stays as it was
    } cases[] = {
        {"inherited", "theme:bell", 0, FreedesktopBell},
        {"overridden, from a longer id", "theme:dialog-warning-foo", 0, ThemeDir + "/stereo/dialog-warning.wav"},
        {"found nowhere", "theme:nothing-like-this", 1, "no sound \"nothing-like-this\""},
        {"not one name", "theme:../stereo/dialog-warning", 2, "not a sound-theme id"},
        {"capitals the naming rules forbid", "theme:Dialog-Warning", 2, "not a sound-theme id"},
        {"switched off in the theme", "theme:quiet", 1, "the sound theme switches \"quiet\" off"},
    };
    WriteFile(ThemeDir + "/stereo/quiet.disabled", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string before = ReadFile(Session.DriveC("VORN.INI")), output;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "entry", "set", "11", c.File}, &output), c.Status) << output;
        EXPECT_NE(output.find(c.Shown), std::string::npos) << output;
        if (c.Status != 0)
            EXPECT_EQ(ReadFile(Session.DriveC("VORN.INI")), before) << "nothing written";
        else
            EXPECT_NE(ReadFile(Session.DriveC("VORN.INI")).find(std::string("11=") + c.File), std::string::npos)
                << "stored as typed, for the service to resolve";
    }

    WriteProfile(profile + "3=theme:dialog-warning\n11=theme:bell\n");
    StartShell();   // the doctor counts a missing service as a problem
    std::string output;
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "doctor"}, &output), 0) << output;
    for (const std::string &line :
         {std::string("entry 3: theme:dialog-warning is a wave"), ThemeDir + "/stereo/dialog-warning.wav; preloaded",
          std::string("entry 11: theme:bell is a wave"), std::string(FreedesktopBell) + "; read at each alarm",
          "sound theme \"tolvtest\" from the profile's Theme: described by " + ThemeDir + "/index.theme; theme: names are "
          "looked up in tolvtest, freedesktop"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

    // A theme installed nowhere, and a name found nowhere, are problems.
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nTheme=not-installed\n[VORN2_AlarmSounds]\n"
                 "11=theme:bell\n12=theme:nothing-like-this\n");
    EXPECT_EQ(testsupport::Run({BinPath("tolv"), "doctor"}, &output), 1) << output;
    for (const std::string &line :
         {std::string("PROBLEM  sound theme \"not-installed\""), std::string("PROBLEM  entry 12: theme:nothing-like-this"),
          "ok       entry 11: theme:bell is a wave: 44100 Hz, 2 channels, 0.14 s (sound theme \"not-installed\"), from " +
              std::string(FreedesktopBell)})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

} // namespace
