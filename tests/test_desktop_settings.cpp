// SPDX-License-Identifier: MIT
// The desktop's sound settings: XSETTINGS property bytes read from tables
// built by hand from the XSETTINGS layout, the theme in force for each
// profile Theme, and a real xsettingsd under a private Xvfb switching event
// sounds and the theme under a running `tolv shell`, then going away.
#include "platform/desktop/desktop_settings.h"
#include "shell/desktop_watch.h"
#include "tests/service_fixture.h"
#include "tests/xvfb.h"

#include <sndfile.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

// ---- Property bytes ----------------------------------------------------------------------

// Builds a property the way the layout says, in either byte order.
struct Property {
    bool Big;
    std::vector<uint8_t> Bytes;
    explicit Property(bool big, uint32_t count) : Big(big)
    {
        Bytes = {uint8_t(big ? 1 : 0), 0, 0, 0};
        Word(7);   // serial
        Word(count);
    }
    void Half(uint32_t v)
    {
        if (Big)
            Bytes.insert(Bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            Bytes.insert(Bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
    void Word(uint32_t v)
    {
        if (Big)
            Bytes.insert(Bytes.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            Bytes.insert(Bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    void Text(const std::string &s)
    {
        Bytes.insert(Bytes.end(), s.begin(), s.end());
        while (Bytes.size() % 4)
            Bytes.push_back(0);
    }
    void Head(uint8_t type, const std::string &name)
    {
        Bytes.insert(Bytes.end(), {type, 0});
        Half(uint32_t(name.size()));
        Text(name);
        Word(3);   // last-change serial
    }
    Property &Int(const std::string &name, int32_t v)
    {
        Head(0, name);
        Word(uint32_t(v));
        return *this;
    }
    Property &Str(const std::string &name, const std::string &v)
    {
        Head(1, name);
        Word(uint32_t(v.size()));
        Text(v);
        return *this;
    }
    Property &Color(const std::string &name)
    {
        Head(2, name);
        for (int i = 0; i < 4; i++)
            Half(0xFFFF);
        return *this;
    }
};

TEST(XSettingsProperty, FindsTheSoundSettingsInEitherByteOrder)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MSB first" : "LSB first");
        Property p(big, 5);
        p.Color("Gtk/Color").Str("Gtk/ThemeName", "Adwaita").Int("Net/EnableEventSounds", 0)
            .Str("Net/SoundThemeName", "birch").Int("Net/DoubleClickTime", -400);
        XSettingsValue v;
        ASSERT_EQ(XSettingsFind(p.Bytes.data(), uint32_t(p.Bytes.size()), "Net/DoubleClickTime", &v), HostOk);
        EXPECT_EQ(v.Type, uint32_t(XSettingsTypeInteger));
        EXPECT_EQ(v.Integer, -400);
        ASSERT_EQ(XSettingsFind(p.Bytes.data(), uint32_t(p.Bytes.size()), "Gtk/ThemeName", &v), HostOk);
        EXPECT_EQ(std::string(v.Text, v.TextLength), "Adwaita");
        EXPECT_EQ(XSettingsFind(p.Bytes.data(), uint32_t(p.Bytes.size()), "Net/Nothing", &v), HostErrorFileNotFound);
        DesktopSoundSettings s;
        ASSERT_EQ(XSettingsReadSound(p.Bytes.data(), uint32_t(p.Bytes.size()), &s), HostOk);
        EXPECT_EQ(s.HaveEventSounds, 1u);
        EXPECT_EQ(s.EventSounds, 0u);
        EXPECT_EQ(s.HaveThemeName, 1u);
        EXPECT_STREQ(s.ThemeName, "birch");
    }
}

TEST(XSettingsProperty, UnusableValuesCountAsNotPublished)
{
    struct Case {
        const char *Name;
        Property Bytes;
        uint32_t Result, HaveEvent, Event, HaveTheme;
        const char *Theme;
    } cases[] = {
        {"neither set", Property(false, 1).Int("Gtk/CursorBlink", 1), HostOk, 0, 1, 0, ""},
        {"switch on, any nonzero", Property(false, 1).Int("Net/EnableEventSounds", 7), HostOk, 1, 1, 0, ""},
        {"switch given as a string", Property(false, 1).Str("Net/EnableEventSounds", "0"), HostOk, 0, 1, 0, ""},
        {"theme given as an integer", Property(false, 1).Int("Net/SoundThemeName", 3), HostOk, 0, 1, 0, ""},
        {"an empty theme name", Property(false, 1).Str("Net/SoundThemeName", ""), HostOk, 0, 1, 0, ""},
        {"a theme name that climbs", Property(false, 1).Str("Net/SoundThemeName", "../x"), HostOk, 0, 1, 0, ""},
        {"a theme name too long", Property(false, 1).Str("Net/SoundThemeName", std::string(64, 'a')), HostOk, 0, 1,
         0, ""},
        {"the longest theme name", Property(false, 1).Str("Net/SoundThemeName", std::string(63, 'a')), HostOk, 0, 1,
         1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DesktopSoundSettings s;
        memset(&s, 0x5A, sizeof s);
        ASSERT_EQ(XSettingsReadSound(c.Bytes.Bytes.data(), uint32_t(c.Bytes.Bytes.size()), &s), c.Result);
        EXPECT_EQ(s.HaveEventSounds, c.HaveEvent);
        EXPECT_EQ(s.EventSounds, c.Event);
        EXPECT_EQ(s.HaveThemeName, c.HaveTheme);
        EXPECT_STREQ(s.ThemeName, c.Theme);
    }
    // Malformed bytes are refused wherever the search meets them, never
    // read past; only the last string's 3 bytes of padding may be missing.
    Property good(false, 2);
    good.Int("Net/EnableEventSounds", 0).Str("Net/SoundThemeName", "birch");
    for (size_t cut = 0; cut < good.Bytes.size() - 3; cut++) {
        std::vector<uint8_t> bytes(good.Bytes.begin(), good.Bytes.begin() + long(cut));
        DesktopSoundSettings s;
        EXPECT_EQ(XSettingsReadSound(bytes.data(), uint32_t(bytes.size()), &s), HostErrorInvalidParameter) << cut;
    }
    std::vector<uint8_t> badOrder = good.Bytes;
    badOrder[0] = 2;
    DesktopSoundSettings s;
    EXPECT_EQ(XSettingsReadSound(badOrder.data(), uint32_t(badOrder.size()), &s), HostErrorInvalidParameter);
    Property badType(false, 1);
    badType.Head(9, "Net/EnableEventSounds");
    badType.Word(0);
    EXPECT_EQ(XSettingsReadSound(badType.Bytes.data(), uint32_t(badType.Bytes.size()), &s), HostErrorInvalidParameter);
    Property hugeString(false, 1);
    hugeString.Head(1, "Net/SoundThemeName");
    hugeString.Word(0xFFFFFFFDu);
    EXPECT_EQ(XSettingsReadSound(hugeString.Bytes.data(), uint32_t(hugeString.Bytes.size()), &s),
              HostErrorInvalidParameter);
}

TEST(DesktopTheme, TheThemeInForceAndWhereItComesFrom)
{
    DesktopSoundSettings published = {};
    published.HaveThemeName = 1;
    snprintf(published.ThemeName, sizeof published.ThemeName, "birch");
    snprintf(published.Origin, sizeof published.Origin, "the manager");
    DesktopSoundSettings none = {};
    struct Case {
        const char *Profile;
        const DesktopSoundSettings *Desktop;
        const char *Theme, *Origin;
    } cases[] = {
        {"desktop", &published, "birch", "the desktop's Net/SoundThemeName (the manager)"},
        {"Desktop", &published, "birch", "the desktop's Net/SoundThemeName (the manager)"},
        {"", &published, "birch", "the desktop's Net/SoundThemeName (the manager)"},
        {"desktop", &none, "freedesktop", "the default: the desktop publishes no sound theme"},
        {"desktop", nullptr, "freedesktop", "the default: the desktop publishes no sound theme"},
        {"wood", &published, "wood", "the profile's Theme"},
        {"desktops", &published, "desktops", "the profile's Theme"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Profile);
        char theme[64], origin[256];
        DesktopThemeInForce(c.Profile, c.Desktop, theme, sizeof theme, origin, sizeof origin);
        EXPECT_STREQ(theme, c.Theme);
        EXPECT_STREQ(origin, c.Origin);
    }
}

// ---- Who raised an alarm ---------------------------------------------------------------------

TEST(RaiserName, DesktopIdsFromTheUnitADesktopStartedTheProgramIn)
{
    const std::string slice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string Line;
        const char *Id;   // "" for none
    } cases[] = {
        {slice + "app-gnome-org.gnome.Terminal-4567.scope", "org.gnome.Terminal"},
        {slice + "app-org.gnome.Terminal-4567.scope", "org.gnome.Terminal"},
        {slice + "app-flatpak-org.mozilla.firefox-12345.scope", "org.mozilla.firefox"},
        {slice + "app-gnome-org.gnome.Nautilus@a1b2c3.service", "org.gnome.Nautilus"},
        {slice + "app-kde-org.kde.konsole-12.scope\n", "org.kde.konsole"},
        {slice + "app-gnome-firefox-1234.scope", ""},          // no desktop id, a bare name
        {slice + "app-gnome-org.ex\\x2dample-1.scope", ""},    // escaped by systemd
        {slice + "app-org.gnome.Terminal.slice", ""},
        {"0::/user.slice/user-1000.slice/session-2.scope", ""},
        {"0::/", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        char id[64];
        EXPECT_EQ(DesktopIdFromCgroup(c.Line.c_str(), id, sizeof id), c.Id[0] ? 1u : 0u);
        EXPECT_STREQ(id, c.Id);
    }
    char small[8];
    EXPECT_EQ(DesktopIdFromCgroup((slice + "app-org.gnome.Terminal-1.scope").c_str(), small, sizeof small), 0u)
        << "an id that does not fit is none";
}

// Only a live process of this user is named; everything else is ignored.
TEST(RaiserName, OnlyLiveProcessesOfTheSameUserAreNamed)
{
    char application[128], binary[128];
    ASSERT_EQ(DesktopDescribeProcess(uint32_t(getpid()), application, sizeof application, binary, sizeof binary),
              HostOk);
    EXPECT_STREQ(binary, "test_desktop_settings");
    EXPECT_STREQ(application, "test_desktop_settings") << "started by a parent in the same unit";

    // Another user's process: as root a child that became nobody, else init.
    pid_t other = 1;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    if (geteuid() == 0) {
        other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    EXPECT_EQ(DesktopDescribeProcess(uint32_t(other), application, sizeof application, binary, sizeof binary),
              HostErrorAccessDenied);
    EXPECT_STREQ(application, "");
    if (other != 1) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);

    // Ended: not yet reaped, and gone.
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(ended), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(DesktopDescribeProcess(uint32_t(ended), application, sizeof application, binary, sizeof binary),
              HostErrorFileNotFound)
        << "a zombie";
    waitpid(ended, nullptr, 0);
    EXPECT_EQ(DesktopDescribeProcess(uint32_t(ended), application, sizeof application, binary, sizeof binary),
              HostErrorFileNotFound);
    EXPECT_EQ(DesktopDescribeProcess(0, application, sizeof application, binary, sizeof binary), HostErrorFileNotFound);
    // X bells are named by their code.
    EXPECT_STREQ(DesktopBellEventId(0), "bell-window-system");
    EXPECT_STREQ(DesktopBellEventId(2), "dialog-error");
    EXPECT_STREQ(DesktopBellEventId(42), "bell-window-system");
}

// A process named once is named again from what was kept only while it is
// the same live process of this user running the same program.
TEST(RaiserName, KeptNamesFollowTheProcess)
{
    char application[128], binary[128];
    enum Change { Exec, Exit, BecomeNobody };
    struct Case {
        Change What;
        uint32_t Result;
        const char *Binary;
    } cases[] = {
        {Exec, HostOk, "sleep"},
        {Exit, HostErrorFileNotFound, ""},
        {BecomeNobody, HostErrorAccessDenied, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.What));
        if (c.What == BecomeNobody && geteuid() != 0)
            continue;   // only root can make a process another user's
        // The child waits for a byte, then changes; its end of `done`
        // closes on exec or exit, or it writes once it is nobody.
        int go[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            close(done[0]);
            char byte;
            if (read(go[0], &byte, 1) != 1)
                _exit(1);
            if (c.What == Exec)
                execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
            if (c.What == BecomeNobody && setgid(65534) == 0 && setuid(65534) == 0) {
                if (write(done[1], "x", 1) != 1)
                    _exit(1);
                pause();
            }
            _exit(0);
        }
        close(go[0]);
        close(done[1]);
        ASSERT_EQ(DesktopDescribeProcess(uint32_t(child), application, sizeof application, binary, sizeof binary),
                  HostOk);
        EXPECT_STREQ(binary, "test_desktop_settings");
        ASSERT_EQ(DesktopDescribeProcess(uint32_t(child), application, sizeof application, binary, sizeof binary),
                  HostOk);
        EXPECT_STREQ(binary, "test_desktop_settings") << "named again, unchanged";
        ASSERT_EQ(write(go[1], "x", 1), 1);
        char byte;
        while (read(done[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (c.What == Exit) {
            siginfo_t info;
            ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);   // ended, not reaped
        }
        EXPECT_EQ(DesktopDescribeProcess(uint32_t(child), application, sizeof application, binary, sizeof binary),
                  c.Result);
        EXPECT_STREQ(binary, c.Binary);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(go[1]);
        close(done[0]);
    }
}

// ---- A real manager under a real shell ---------------------------------------------------

void WriteWave(const std::string &path, int frames)
{
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    SF_INFO info = {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> samples(size_t(frames), 3000);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

struct DesktopShellTest : ServiceTest {
    XServer X;
    Child Manager;
    std::string Waves, Config, Data;

    void SetUp() override
    {
        ServiceTest::SetUp();
        if (!XvfbInstalled())
            GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb; scripts/bootstrap installs xvfb)";
        if (access("/usr/bin/xsettingsd", X_OK) != 0)
            GTEST_SKIP() << "xsettingsd is not installed (scripts/bootstrap installs xsettingsd)";
        ASSERT_TRUE(StartXServer(X)) << "Xvfb did not name its display: " << X.Process.Captured;
        setenv("DISPLAY", X.Display.c_str(), 1);
        Waves = Session.Root + "/waves.wav";
        setenv("TOLV_AUDIO", ("wav:" + Waves).c_str(), 1);
        Data = Session.Root + "/data";
        setenv("XDG_DATA_HOME", Data.c_str(), 1);
        setenv("XDG_DATA_DIRS", (Session.Root + "/no-system-data").c_str(), 1);
        Config = Session.Root + "/xsettingsd.conf";
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        if (Manager.Pid > 0) {
            Signal(Manager, SIGTERM);
            Manager.Wait(5000);
        }
        if (X.Process.Pid > 0) {
            Signal(X.Process, SIGTERM);
            X.Process.Wait(10000);
        }
        unsetenv("DISPLAY");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DATA_DIRS");
    }
    void Publish(int enabled, const std::string &theme)
    {
        WriteFile(Config, "Net/EnableEventSounds " + std::to_string(enabled) + "\nNet/SoundThemeName \"" + theme + "\"\n");
    }
    size_t WaveFrames()
    {
        SF_INFO info = {};
        SNDFILE *f = sf_open(Waves.c_str(), SFM_READ, &info);
        if (f == nullptr)
            return 0;
        sf_close(f);
        return size_t(info.frames);
    }
    size_t WaitForWaveFrames(size_t count, int timeoutMs = 5000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (WaveFrames() < count && MonotonicNs() < end)
            usleep(20000);
        return WaveFrames();
    }
    size_t TonesAt(uint32_t hz)
    {
        size_t n = 0;
        for (const Tone &t : AudibleTones())
            n += t.FrequencyHz == hz;
        return n;
    }
    size_t WaitForTonesAt(uint32_t hz, size_t count, int timeoutMs = 5000)
    {
        int64_t end = MonotonicNs() + int64_t(timeoutMs) * 1000000;
        while (TonesAt(hz) < count && MonotonicNs() < end)
            usleep(20000);
        return TonesAt(hz);
    }
    void Ring()
    {
        std::string output;
        ASSERT_EQ(testsupport::Run({"/usr/bin/xkbbell", "-display", X.Display}, &output), 0) << output;
    }
};

TEST_F(DesktopShellTest, SwitchAndThemeFollowTheManagerAndHoldWhenItGoes)
{
    // Code 0: a 440 Hz tune; its fallback is the warning tone of 1000 Hz.
    // Code 11: theme:bell, 800 frames in alpha, 2400 in beta.
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteWave(Data + "/sounds/alpha/stereo/bell.wav", 800);
    WriteWave(Data + "/sounds/beta/stereo/bell.wav", 2400);
    WriteFile(Data + "/sounds/alpha/index.theme", "[Sound Theme]\nName=Alpha\nDirectories=stereo\n");
    WriteFile(Data + "/sounds/beta/index.theme", "[Sound Theme]\nName=Beta\nDirectories=stereo\n");
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nTheme=desktop\n[VORN2_AlarmSounds]\n0=C:\\W.$$A\n"
                 "11=theme:bell\n");
    Publish(0, "alpha");
    Spawn(Manager, {"/usr/bin/xsettingsd", "-c", Config});
    ASSERT_TRUE(Manager.WaitForOutput("Took ownership", 10000)) << Manager.Captured;

    StartShell();
    EXPECT_NE(Shell.Captured.find("desktop settings: event sounds off, sound theme \"alpha\""), std::string::npos)
        << Shell.Captured;
    // Switched off: the alarm and the X bell get the fallback tone, the
    // theme sound nothing.
    std::vector<AlarmAnswer> a = Alarm({"--each", "0", "11"});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].Answer, 1u);
    EXPECT_EQ(a[1].Answer, 0u) << "no sound while the desktop's switch is off";
    Ring();
    EXPECT_EQ(WaitForTonesAt(1000, 2), 2u);
    EXPECT_EQ(TonesAt(440), 0u);
    EXPECT_EQ(WaveFrames(), 0u);
    // The doctor says which switch and theme are in force, and from where.
    std::string output;
    testsupport::Run({BinPath("tolv"), "doctor"}, &output);
    for (const std::string &line :
         {"PROBLEM  event sounds off: Net/EnableEventSounds from the XSETTINGS manager of display " + X.Display,
          "ok       sound theme \"alpha\" from the desktop's Net/SoundThemeName (the XSETTINGS manager of display " +
              X.Display})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

    // On, and another theme: the next alarm and bell follow.
    Publish(1, "beta");
    Signal(Manager, SIGHUP);
    ASSERT_TRUE(Shell.WaitForOutput("event sounds on, sound theme \"beta\"", 10000)) << Shell.Captured;
    a = Alarm({"--each", "11", "0"});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].Answer, 1u);
    EXPECT_EQ(WaitForWaveFrames(2400), 2400u) << "beta's bell";
    Ring();
    EXPECT_EQ(WaitForTonesAt(440, 2), 2u);

    // Off again and back to alpha, then the manager is killed: the last
    // values hold.
    Publish(1, "alpha");
    Signal(Manager, SIGHUP);
    ASSERT_TRUE(Shell.WaitForOutput("event sounds on, sound theme \"alpha\"", 10000)) << Shell.Captured;
    Signal(Manager, SIGKILL);
    Manager.Wait(5000);
    ASSERT_TRUE(Shell.WaitForOutput("the XSETTINGS manager went away; its last values hold", 10000)) << Shell.Captured;
    a = Alarm({"11"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Answer, 1u);
    EXPECT_EQ(WaitForWaveFrames(3200), 3200u) << "alpha's bell after beta's";
}

// With no manager the profile's own settings apply, and one that appears
// later is found through its MANAGER announcement.
TEST_F(DesktopShellTest, AManagerStartedLaterIsFound)
{
    WriteFile(Session.DriveC("W.$$A"), TuneSectionText("W", 290, {"04 06"}));
    WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n[VORN2_AlarmSounds]\n0=C:\\W.$$A\n");
    StartShell();
    EXPECT_NE(Shell.Captured.find("no XSETTINGS manager on display " + X.Display), std::string::npos) << Shell.Captured;
    Alarm({"0"});
    EXPECT_EQ(WaitForTonesAt(440, 1), 1u);
    Publish(0, "freedesktop");
    Spawn(Manager, {"/usr/bin/xsettingsd", "-c", Config});
    ASSERT_TRUE(Shell.WaitForOutput("event sounds off", 10000)) << Shell.Captured;
    Alarm({"0"});
    EXPECT_EQ(WaitForTonesAt(1000, 1), 1u);
    EXPECT_EQ(TonesAt(440), 1u);
}

// A display that took the connection and does not answer (a stopped
// server) holds no tool: the doctor says so within its bound.
TEST_F(DesktopShellTest, AStoppedServerHoldsNoTool)
{
    Signal(X.Process, SIGSTOP);
    std::string output;
    int64_t began = MonotonicNs();
    testsupport::Run({BinPath("tolv"), "doctor"}, &output);
    double tookMs = double(MonotonicNs() - began) / 1e6;
    Signal(X.Process, SIGCONT);
    EXPECT_NE(output.find("event sounds: the X display does not answer; EnableSounds alone decides"),
              std::string::npos)
        << output;
    EXPECT_LT(tookMs, 10000.0) << "the doctor waited on the stopped server";
}

// The profile's Theme takes "desktop" or one theme folder's name.
TEST_F(ServiceTest, ThemeSettingTakesDesktopOrAThemeName)
{
    struct Case {
        const char *Value;
        int Status;
        const char *Stored;
    } cases[] = {
        {"birch", 0, "birch"},
        {"DESKTOP", 0, "desktop"},
        {"__custom", 0, "__custom"},
        {"../etc", 2, "__custom"},
        {"two words", 2, "__custom"},
        {"a,b", 2, "__custom"},
        {"", 2, "__custom"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Value);
        std::string output;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "setting", "set", "Theme", c.Value}, &output), c.Status) << output;
        testsupport::Run({BinPath("tolv"), "setting", "show"}, &output);
        EXPECT_NE(output.find(std::string("Theme             ") + c.Stored + "\n"), std::string::npos) << output;
    }
}

} // namespace
