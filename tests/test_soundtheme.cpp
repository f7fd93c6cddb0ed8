// SPDX-License-Identifier: MIT
// Sound themes: index.theme parsing, locale variants, the order of the
// candidate files, and resolution over real theme folders of the test's own
// (with the installed freedesktop theme where the tests need it).
#include "platform/desktop/soundtheme.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::vector<std::string> Names(const char (*names)[SoundThemeNameBytes], uint32_t count)
{
    return std::vector<std::string>(names, names + count);
}

std::vector<std::string> Directories(const SoundThemeIndex &index)
{
    return std::vector<std::string>(index.Directories, index.Directories + index.DirectoryCount);
}

// One letter per directory: S stereo, N no profile, O another profile.
std::string Profiles(const SoundThemeIndex &index)
{
    std::string out;
    for (uint32_t i = 0; i < index.DirectoryCount; i++)
        out += index.Profiles[i] == SoundThemeProfileStereo ? 'S' : index.Profiles[i] == SoundThemeProfileNone ? 'N' : 'O';
    return out;
}

struct IndexCase {
    const char *Name;
    std::string Text;
    uint32_t Result;
    std::vector<std::string> Parents, Directories;
    std::string Profiles;
};

TEST(SoundThemeIndex, ParsesTheKeysTheLookupNeeds)
{
    const IndexCase cases[] = {
        {"the freedesktop index", "[Sound Theme]\nName=Default\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n",
         HostOk, {}, {"stereo"}, "S"},
        {"blank-separated lists, a 5.1 directory kept with its profile",
         "[Sound Theme]\nName=Birch\nName[fr]=Bouleau\nInherits=wood,default\nDirectories=stereo 5.1\n\n"
         "[stereo]\nOutputProfile=stereo\n\n[5.1]\nOutputProfile=5.1\n",
         HostOk, {"wood", "default"}, {"stereo", "5.1"}, "SO"},
        {"a directory without a group or without the key has no profile",
         "[Sound Theme]\nDirectories=a;b, c\n[b]\nComment=x\n[c]\nOutputProfile=stereo\n", HostOk, {}, {"a", "b", "c"},
         "NNS"},
        {"a custom theme's single '.' directory",
         "[Sound Theme]\nName=Custom\nInherits=freedesktop\nDirectories=.\n\n[.]\n", HostOk, {"freedesktop"}, {"."}, "N"},
        {"deep directories kept, climbing or absolute ones dropped",
         "[Sound Theme]\nDirectories=stereo/alerts,a//b,/etc,a/../b,a/./b,x/,./x,..\n[stereo/alerts]\n"
         "OutputProfile=stereo\n",
         HostOk, {}, {"stereo/alerts"}, "S"},
        {"CRLF, comments, blanks around '=' and at the line ends",
         "# comment\r\n[Sound Theme]\r\n  Inherits =  freedesktop  \r\n# Directories=wrong\r\nDirectories\t=\tstereo\r\n",
         HostOk, {"freedesktop"}, {"stereo"}, "N"},
        {"first key and first group count",
         "[Sound Theme]\nDirectories=one\nDirectories=two\n[Sound Theme]\nInherits=late\n[one]\nOutputProfile=stereo\n"
         "[one]\nOutputProfile=5.1\n",
         HostOk, {}, {"one"}, "S"},
        {"keys of other groups and localised keys are not the theme's",
         "[Other]\nInherits=nope\n[Sound Theme]\nInherits[de]=nein\nDirectories=stereo\n", HostOk, {}, {"stereo"}, "N"},
        {"unsafe names dropped, duplicates once",
         "[Sound Theme]\nInherits=../up,.,..,ok,ok,a\\b,caf\xc3\xa9\nDirectories=../../etc,stereo,stereo\n", HostOk,
         {"ok"}, {"stereo"}, "N"},
        {"at most eight parents and sixteen directories kept",
         "[Sound Theme]\nInherits=p1,p2,p3,p4,p5,p6,p7,p8,p9\n"
         "Directories=d1 d2 d3 d4 d5 d6 d7 d8 d9 d10 d11 d12 d13 d14 d15 d16 d17\n",
         HostOk, {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"},
         {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15", "d16"},
         "NNNNNNNNNNNNNNNN"},
        {"a name too long for its field is dropped",
         "[Sound Theme]\nInherits=" + std::string(64, 'x') + "," + std::string(63, 'y') + "\n", HostOk,
         {std::string(63, 'y')}, {}, ""},
        {"no [Sound Theme] group", "[Icon Theme]\nDirectories=stereo\n", HostErrorInvalidParameter, {}, {}, ""},
        {"empty text", "", HostErrorInvalidParameter, {}, {}, ""},
        {"a header without its closing bracket", "[Sound Theme\nDirectories=stereo\n", HostErrorInvalidParameter, {}, {},
         ""},
        {"no newline at the end", "[Sound Theme]\nDirectories=stereo", HostOk, {}, {"stereo"}, "N"},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SoundThemeIndex index;
        memset(&index, 0x5A, sizeof index);
        EXPECT_EQ(SoundThemeParseIndex(c.Text.data(), uint32_t(c.Text.size()), &index), c.Result);
        EXPECT_EQ(Names(index.Parents, index.ParentCount), c.Parents);
        EXPECT_EQ(Directories(index), c.Directories);
        EXPECT_EQ(Profiles(index), c.Profiles);
    }
    // The length bounds the text: what follows it is never read.
    std::string text = "[Sound Theme]\nDirectories=stereo,more";
    SoundThemeIndex index;
    ASSERT_EQ(SoundThemeParseIndex(text.data(), uint32_t(text.size() - 5), &index), HostOk);
    EXPECT_EQ(Directories(index), std::vector<std::string>{"stereo"});
}

TEST(SoundThemeLocale, VariantsFromTheMessagesLocale)
{
    // Whole, cut at '@', cut at '_', then C: the code set stays in the
    // first two, as the lookup's locale list has it.
    struct Case {
        const char *Locale;
        std::vector<std::string> Variants;
    } cases[] = {
        {"de_DE.UTF-8@euro", {"de_DE.UTF-8@euro", "de_DE.UTF-8", "de", "C"}},
        {"de_DE.UTF-8", {"de_DE.UTF-8", "de", "C"}},
        {"de_DE@euro", {"de_DE@euro", "de_DE", "de", "C"}},
        {"pt_BR", {"pt_BR", "pt", "C"}},
        {"fr", {"fr", "C"}},
        {"sr@latin", {"sr@latin", "sr", "C"}},
        {"C", {"C"}},
        {"C.UTF-8", {"C.UTF-8", "C"}},
        {"", {"C"}},
        {"../x_Y", {"C"}},   // unsafe names never become folders
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Locale);
        char variants[SoundThemeLocaleCount][SoundThemeNameBytes];
        uint32_t count = SoundThemeLocaleVariants(c.Locale, variants);
        EXPECT_EQ(Names(variants, count), c.Variants);
    }
}

TEST(SoundThemeNames, EntryPrefixIdsAndSafeNames)
{
    EXPECT_STREQ(SoundThemeEntryId("theme:bell"), "bell");
    EXPECT_STREQ(SoundThemeEntryId("THEME:Bell"), "Bell");
    EXPECT_STREQ(SoundThemeEntryId("theme:"), "");
    EXPECT_EQ(SoundThemeEntryId("theme"), nullptr);
    EXPECT_EQ(SoundThemeEntryId("C:\\theme:bell"), nullptr);
    EXPECT_EQ(SoundThemeEntryId(nullptr), nullptr);
    for (const char *good : {"bell", "dialog-warning", "a.b", "x_y", "GNOME", "de_DE.UTF-8@euro"})
        EXPECT_EQ(SoundThemeIsSafeName(good, 64), 1u) << good;
    for (const char *bad : {"", ".", "..", "a/b", "a\\b", "a b", "a,b", "a\tb", "\x7f", "caf\xc3\xa9"})
        EXPECT_EQ(SoundThemeIsSafeName(bad, 64), 0u) << bad;
    EXPECT_EQ(SoundThemeIsSafeName("abc", 4), 1u);
    EXPECT_EQ(SoundThemeIsSafeName("abcd", 4), 0u) << "does not fit its field";
    // Sound names: lower-case letters, digits, '_', '-' and '.' only.
    for (const char *good : {"bell", "dialog-warning", "x-openoffice-foobar", "a.b", "x_y", "2", "..."})
        EXPECT_EQ(SoundThemeIsValidId(good), 1u) << good;
    for (const char *bad : {"", ".", "..", "Bell", "dialog warning", "a:b", "a/b", "a\\b", "a,b", "caf\xc3\xa9", "a@b"})
        EXPECT_EQ(SoundThemeIsValidId(bad), 0u) << bad;
    EXPECT_EQ(SoundThemeIsValidId(std::string(SoundThemeIdBytes - 1, 'a').c_str()), 1u);
    EXPECT_EQ(SoundThemeIsValidId(std::string(SoundThemeIdBytes, 'a').c_str()), 0u);
    for (const char *good : {".", "stereo", "stereo/alerts", "a/b/c"})
        EXPECT_EQ(SoundThemeIsSafeDirectory(good), 1u) << good;
    for (const char *bad : {"", "/", "/etc", "a/", "a//b", "./a", "a/.", "a/../b", "..", "a b"})
        EXPECT_EQ(SoundThemeIsSafeDirectory(bad), 0u) << bad;
}

void SetName(char *field, const char *name) { snprintf(field, SoundThemeNameBytes, "%s", name); }
void SetDirectory(SoundThemeIndex *index, const char *name, uint8_t profile)
{
    snprintf(index->Directories[index->DirectoryCount], SoundThemeDirectoryBytes, "%s", name);
    index->Profiles[index->DirectoryCount++] = profile;
}

std::vector<std::string> AllCandidates(SoundThemeSearch *s, uint32_t pathSizeBytes = 512)
{
    std::vector<std::string> out;
    std::vector<char> path(pathSizeBytes);
    SoundThemeSearchStart(s);
    while (SoundThemeSearchNext(s, path.data(), pathSizeBytes))
        out.push_back(path.data());
    return out;
}

// The order written out by hand from the lookup's pseudocode: theme by
// theme; stereo directories, then those without a profile; directory, base,
// id from the longest, locale variants then none, and .disabled, .oga,
// .ogg, .wav; the unthemed files last.
TEST(SoundThemeSearchOrder, CandidatesInLookupOrder)
{
    static SoundThemeSearch s;
    memset(&s, 0, sizeof s);
    snprintf(s.Id, sizeof s.Id, "a-b");
    s.BaseCount = 2;
    snprintf(s.Bases[0], SoundThemeBaseBytes, "/h");
    snprintf(s.Bases[1], SoundThemeBaseBytes, "/u");
    s.LocaleCount = 1;
    SetName(s.Locales[0], "C");
    s.ChainCount = 2;
    SetName(s.Chain[0].Name, "mine");
    s.Chain[0].BaseMask = 1;   // only under /h
    SetDirectory(&s.Chain[0].Index, ".", SoundThemeProfileNone);
    SetDirectory(&s.Chain[0].Index, "stereo", SoundThemeProfileStereo);
    SetDirectory(&s.Chain[0].Index, "5.1", SoundThemeProfileOther);
    SetName(s.Chain[1].Name, "freedesktop");
    s.Chain[1].BaseMask = 3;
    SetDirectory(&s.Chain[1].Index, "st/deep", SoundThemeProfileStereo);

    std::vector<std::string> expected;
    auto add = [&](const std::string &stem) {
        for (const char *ext : {".disabled", ".oga", ".ogg", ".wav"})
            expected.push_back(stem + ext);
    };
    // mine: its stereo directory first, though "." is listed before it.
    add("/h/mine/stereo/C/a-b");
    add("/h/mine/stereo/a-b");
    add("/h/mine/stereo/C/a");
    add("/h/mine/stereo/a");
    add("/h/mine/C/a-b");
    add("/h/mine/a-b");
    add("/h/mine/C/a");
    add("/h/mine/a");
    // freedesktop: the whole of /h (both ids) before /u.
    add("/h/freedesktop/st/deep/C/a-b");
    add("/h/freedesktop/st/deep/a-b");
    add("/h/freedesktop/st/deep/C/a");
    add("/h/freedesktop/st/deep/a");
    add("/u/freedesktop/st/deep/C/a-b");
    add("/u/freedesktop/st/deep/a-b");
    add("/u/freedesktop/st/deep/C/a");
    add("/u/freedesktop/st/deep/a");
    add("/h/C/a-b");
    add("/h/a-b");
    add("/h/C/a");
    add("/h/a");
    add("/u/C/a-b");
    add("/u/a-b");
    add("/u/C/a");
    add("/u/a");
    EXPECT_EQ(AllCandidates(&s), expected);

    // Candidates that do not fit are passed over, not cut.
    std::vector<std::string> shortOnes = AllCandidates(&s, 11);   // "/h/a-b.oga" and its zero
    EXPECT_EQ(shortOnes, (std::vector<std::string>{"/h/a-b.oga", "/h/a-b.ogg", "/h/a-b.wav", "/h/C/a.oga", "/h/C/a.ogg",
                                                   "/h/C/a.wav", "/h/a.oga", "/h/a.ogg", "/h/a.wav", "/u/a-b.oga",
                                                   "/u/a-b.ogg", "/u/a-b.wav", "/u/C/a.oga", "/u/C/a.ogg",
                                                   "/u/C/a.wav", "/u/a.oga", "/u/a.ogg", "/u/a.wav"}));

    // An id the naming rules refuse lists nothing at all.
    for (const char *bad : {"../a", "Bell", "a b"}) {
        snprintf(s.Id, sizeof s.Id, "%s", bad);
        EXPECT_TRUE(AllCandidates(&s).empty()) << bad;
    }
    // Ids of several parts shorten one part at a time; a leading '-' stays.
    snprintf(s.Id, sizeof s.Id, "-x-y");
    s.ChainCount = 0;
    s.BaseCount = 1;
    s.LocaleCount = 0;
    EXPECT_EQ(AllCandidates(&s), (std::vector<std::string>{"/h/-x-y.disabled", "/h/-x-y.oga", "/h/-x-y.ogg",
                                                          "/h/-x-y.wav", "/h/-x.disabled", "/h/-x.oga", "/h/-x.ogg",
                                                          "/h/-x.wav"}));
}

// ---- Resolution over real folders ------------------------------------------------------

const char *const FreedesktopDir = "/usr/share/sounds/freedesktop";

struct ThemeFolders : ::testing::Test {
    TestSession Session;
    std::string Home, System;

    void SetUp() override
    {
        Home = Session.Root + "/home-data";
        System = Session.Root + "/system-data";
        setenv("XDG_DATA_HOME", Home.c_str(), 1);
        setenv("XDG_DATA_DIRS", (System + ":/usr/share").c_str(), 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DATA_DIRS");
        unsetenv("LC_ALL");
    }
    static void MakeFile(const std::string &path, const std::string &content = "x")
    {
        std::string dir = path.substr(0, path.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        WriteFile(path, content);
    }
    static std::string Resolve(const char *theme, const char *id, uint32_t *rc = nullptr)
    {
        char path[512];
        uint32_t r = SoundThemeResolve(theme, id, path, sizeof path);
        if (rc)
            *rc = r;
        return r == HostOk ? std::string(path) : "(" + std::to_string(r) + ")";
    }
};

// The user's themes where XDG_DATA_HOME gives no directory (unset, empty or
// not absolute): ~/.local/share/sounds of a private HOME, searched before
// the system's bases, for a theme of the user's own and one the system has
// too. A HOME that is not absolute gives no user base at all.
TEST_F(ThemeFolders, UserThemesWithoutXdgDataHomeAreUnderHome)
{
    std::string home = Session.Root + "/home", user = home + "/.local/share/sounds";
    const char *savedHome = getenv("HOME");
    std::string oldHome = savedHome ? savedHome : "";
    setenv("XDG_DATA_DIRS", System.c_str(), 1);
    MakeFile(user + "/mine/index.theme", "[Sound Theme]\nName=Mine\nDirectories=stereo\n[stereo]\nOutputProfile=stereo\n");
    MakeFile(user + "/mine/stereo/bell.oga");
    MakeFile(System + "/sounds/shared/index.theme", "[Sound Theme]\nName=Shared\nDirectories=stereo\n");
    MakeFile(System + "/sounds/shared/stereo/bell.oga");
    MakeFile(user + "/shared/stereo/bell.oga");   // the user's file, under the system's index
    MakeFile(Home + "/sounds/mine/index.theme", "[Sound Theme]\nName=Elsewhere\nDirectories=stereo\n");
    MakeFile(Home + "/sounds/mine/stereo/bell.oga");
    struct Row {
        const char *Name;
        const char *DataHome;   // null: unset
        const char *Home;       // null: the private one
        const char *Theme;
        std::string Expected;
    };
    const Row rows[] = {
        {"unset", nullptr, nullptr, "mine", user + "/mine/stereo/bell.oga"},
        {"empty", "", nullptr, "mine", user + "/mine/stereo/bell.oga"},
        {"relative", "relative/data", nullptr, "mine", user + "/mine/stereo/bell.oga"},
        {"unset, a theme the system has too", nullptr, nullptr, "shared", user + "/shared/stereo/bell.oga"},
        {"set: HOME is not used", Home.c_str(), nullptr, "mine", Home + "/sounds/mine/stereo/bell.oga"},
        {"unset, HOME not absolute", nullptr, "home", "shared", System + "/sounds/shared/stereo/bell.oga"},
        {"a relative data dir is no base", Home.c_str(), nullptr, "shared", System + "/sounds/shared/stereo/bell.oga"},
    };
    // A theme in a relative directory (from the test's own directory) that
    // XDG_DATA_DIRS names before the system's.
    MakeFile(Session.Root + "/rel/sounds/shared/index.theme", "[Sound Theme]\nName=Rel\nDirectories=stereo\n");
    MakeFile(Session.Root + "/rel/sounds/shared/stereo/bell.oga");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(Session.Root.c_str()), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::string dirs = (std::string(row.Name).find("relative data dir") != std::string::npos ? "rel:" : "") + System;
        setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
        if (row.DataHome)
            setenv("XDG_DATA_HOME", row.DataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", row.Home ? row.Home : home.c_str(), 1);
        EXPECT_EQ(Resolve(row.Theme, "bell"), row.Expected);
    }
    EXPECT_EQ(chdir(cwd), 0);
    setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(ThemeFolders, ResolvesThroughChainLocaleAndFallbacks)
{
    // No freedesktop theme along these bases: the chain is the test's own.
    // LC_ALL=de_DE.UTF-8: locale folders de_DE.UTF-8, de, C, then none.
    setenv("XDG_DATA_DIRS", System.c_str(), 1);
    // A sound panel's custom theme over "mine"; "mine" lives in two bases
    // and its index is the first along them (home); it inherits "middle",
    // which inherits "mine" again (a cycle).
    MakeFile(Home + "/sounds/__custom/index.theme", "[Sound Theme]\nName=Custom\nInherits=mine\nDirectories=.\n\n[.]\n");
    MakeFile(Home + "/sounds/my-bell.ogg");
    ASSERT_EQ(symlink((Home + "/sounds/my-bell.ogg").c_str(), (Home + "/sounds/__custom/bell.ogg").c_str()), 0);
    MakeFile(Home + "/sounds/__custom/dialog-warning.disabled", "");
    MakeFile(Home + "/sounds/mine/index.theme",
             "[Sound Theme]\nName=Mine\nInherits=middle\nDirectories=stereo stereo/alerts 5.1only plain\n"
             "[stereo]\nOutputProfile=stereo\n[stereo/alerts]\nOutputProfile=stereo\n[5.1only]\nOutputProfile=5.1\n"
             "[plain]\nComment=no profile\n");
    MakeFile(System + "/sounds/mine/index.theme", "[Sound Theme]\nName=Wrong\nDirectories=other\n");
    MakeFile(System + "/sounds/mine/stereo/bell.oga");
    MakeFile(Home + "/sounds/mine/stereo/dialog-warning.oga");
    MakeFile(System + "/sounds/mine/stereo/alerts/alert-deep.oga");
    MakeFile(System + "/sounds/mine/stereo/de/message.oga");          // a system localised file ...
    MakeFile(Home + "/sounds/mine/stereo/message.oga");               // ... and the user's plain one
    MakeFile(System + "/sounds/mine/stereo/dialog-question-long.oga"); // the full id in the system base ...
    MakeFile(Home + "/sounds/mine/stereo/dialog-question.oga");        // ... a shorter one in the user's
    MakeFile(Home + "/sounds/mine/plain/complete.oga");                // no profile, user's base ...
    MakeFile(System + "/sounds/mine/stereo/complete.oga");             // ... stereo, system base
    MakeFile(Home + "/sounds/mine/5.1only/surround.oga");
    MakeFile(System + "/sounds/mine/stereo/de/greeting.oga");
    MakeFile(System + "/sounds/mine/stereo/de_DE.UTF-8/greeting.oga");
    MakeFile(Home + "/sounds/mine/stereo/de_DE/only-de-de.oga");       // no such locale variant
    MakeFile(Home + "/sounds/mine/stereo/C/c-only.oga");
    MakeFile(Home + "/sounds/mine/stereo/alerts/ordered.oga");          // the later directory, user's base ...
    MakeFile(System + "/sounds/mine/stereo/ordered.oga");               // ... the first directory, system base
    MakeFile(Home + "/sounds/mine/stereo/ext.wav");
    MakeFile(Home + "/sounds/mine/stereo/ext.ogg");
    MakeFile(Home + "/sounds/mine/stereo/ext.oga");
    MakeFile(Home + "/sounds/mine/stereo/quiet.oga");
    MakeFile(Home + "/sounds/mine/stereo/quiet.disabled", "");
    MakeFile(System + "/sounds/mine/stereo/only-system.wav");          // same theme, other base
    MakeFile(System + "/sounds/mine/other/message-other.oga");         // not a directory of the index used
    MakeFile(System + "/sounds/middle/index.theme", "[Sound Theme]\nInherits=mine\nDirectories=st\n[st]\n"
                                                     "OutputProfile=stereo\n");
    MakeFile(System + "/sounds/middle/st/from-middle.wav");
    MakeFile(System + "/sounds/middle/st/surround.oga");
    MakeFile(System + "/sounds/unthemed-one.wav");
    mkdir((Home + "/sounds/mine/stereo/folder.oga").c_str(), 0700);    // not a regular file
    MakeFile(System + "/sounds/mine/stereo/folder.ogg");
    ASSERT_EQ(symlink((System + "/sounds/middle/st/from-middle.wav").c_str(), (Home + "/sounds/mine/stereo/linked.wav").c_str()), 0);

    struct Case {
        const char *Theme, *Id, *Expected;
    } cases[] = {
        {"__custom", "bell", "H/__custom/bell.ogg"},
        {"__custom", "dialog-warning", "(310)"},
        {"__custom", "dialog-warning-extra", "(310)"},
        {"mine", "dialog-warning", "H/mine/stereo/dialog-warning.oga"},
        {"mine", "bell", "S/mine/stereo/bell.oga"},
        {"mine", "alert-deep", "S/mine/stereo/alerts/alert-deep.oga"},
        {"mine", "message", "H/mine/stereo/message.oga"},
        {"mine", "dialog-question-long", "H/mine/stereo/dialog-question.oga"},
        {"mine", "complete", "S/mine/stereo/complete.oga"},
        {"mine", "surround", "S/middle/st/surround.oga"},
        {"mine", "greeting", "S/mine/stereo/de_DE.UTF-8/greeting.oga"},
        {"mine", "only-de-de", "(2)"},
        {"mine", "c-only", "H/mine/stereo/C/c-only.oga"},
        {"mine", "ordered", "S/mine/stereo/ordered.oga"},
        {"mine", "ext", "H/mine/stereo/ext.oga"},
        {"mine", "quiet", "(310)"},
        {"mine", "only-system", "S/mine/stereo/only-system.wav"},
        {"mine", "message-other", "H/mine/stereo/message.oga"},
        {"mine", "from-middle", "S/middle/st/from-middle.wav"},
        {"mine", "unthemed-one", "S/unthemed-one.wav"},
        {"mine", "folder", "S/mine/stereo/folder.ogg"},
        {"mine", "linked", "H/mine/stereo/linked.wav"},
        {"middle", "dialog-warning", "H/mine/stereo/dialog-warning.oga"},
        {"no-such-theme", "from-middle", "(2)"},
        {"mine", "../mine/stereo/dialog-warning", "(87)"},
        {"mine", "Bell", "(87)"},
        {"mine", "", "(87)"},
        {"../sounds/mine", "from-middle", "(2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Theme) + " " + c.Id);
        std::string expected = c.Expected;
        if (expected[0] == 'H')
            expected = Home + "/sounds" + expected.substr(1);
        else if (expected[0] == 'S')
            expected = System + "/sounds" + expected.substr(1);
        EXPECT_EQ(Resolve(c.Theme, c.Id), expected);
    }
    // A .disabled match names itself, for the tools' messages.
    char path[512];
    EXPECT_EQ(SoundThemeResolve("__custom", "dialog-warning", path, sizeof path), HostErrorSoundDisabled);
    EXPECT_EQ(std::string(path), Home + "/sounds/__custom/dialog-warning.disabled");

    // The index that describes a theme is the first along the bases.
    char index[512];
    EXPECT_EQ(SoundThemeFindIndex("mine", index, sizeof index), HostOk);
    EXPECT_EQ(std::string(index), Home + "/sounds/mine/index.theme");
    EXPECT_EQ(SoundThemeFindIndex("middle", index, sizeof index), HostOk);
    EXPECT_EQ(std::string(index), System + "/sounds/middle/index.theme");
    EXPECT_EQ(SoundThemeFindIndex("no-such-theme", index, sizeof index), HostErrorFileNotFound);
    EXPECT_EQ(SoundThemeFindIndex("../sounds/mine", index, sizeof index), HostErrorInvalidParameter);

    // A match that does not fit the caller's buffer is refused, never cut.
    char tiny[16];
    EXPECT_EQ(SoundThemeResolve("mine", "dialog-warning", tiny, sizeof tiny), HostErrorBufferOverflow);
    EXPECT_EQ(tiny[0], 0);
}

// However long the chain of inherited themes, freedesktop stays in it.
TEST_F(ThemeFolders, LongInheritChainsStillReachFreedesktop)
{
    setenv("XDG_DATA_DIRS", System.c_str(), 1);
    MakeFile(System + "/sounds/freedesktop/index.theme", "[Sound Theme]\nName=Default\nDirectories=stereo\n"
                                                          "[stereo]\nOutputProfile=stereo\n");
    MakeFile(System + "/sounds/freedesktop/stereo/fd-only.oga");
    // t1 inherits t2, ... t19 inherits t20: twenty themes, each with a sound of its own.
    for (int i = 1; i <= 20; i++) {
        std::string dir = System + "/sounds/t" + std::to_string(i);
        MakeFile(dir + "/index.theme", "[Sound Theme]\nInherits=t" + std::to_string(i + 1) + "\nDirectories=s\n");
        MakeFile(dir + "/s/own-t" + std::to_string(i) + ".oga");
    }
    EXPECT_EQ(Resolve("t1", "fd-only"), System + "/sounds/freedesktop/stereo/fd-only.oga");
    EXPECT_EQ(Resolve("t1", "own-t15"), System + "/sounds/t15/s/own-t15.oga");
    EXPECT_EQ(Resolve("t1", "own-t16"), "(2)") << "past the chain's room, kept for freedesktop";
    char names[1024];
    EXPECT_EQ(SoundThemeChainNames("t1", names, sizeof names), uint32_t(SoundThemeChainCount));
    std::string list = names;
    EXPECT_EQ(list.substr(0, 8), "t1, t2, ");
    EXPECT_EQ(list.substr(list.size() - 16), "t15, freedesktop");
    // A chain that names freedesktop itself holds it once.
    MakeFile(System + "/sounds/short/index.theme", "[Sound Theme]\nInherits=freedesktop\nDirectories=s\n");
    EXPECT_EQ(SoundThemeChainNames("short", names, sizeof names), 2u);
    EXPECT_STREQ(names, "short, freedesktop");
}

// A changed theme directory changes the stamp; an untouched tree keeps it.
TEST_F(ThemeFolders, StampFollowsTheThemeDirectories)
{
    setenv("XDG_DATA_DIRS", System.c_str(), 1);
    MakeFile(Home + "/sounds/__custom/index.theme", "[Sound Theme]\nInherits=mine\nDirectories=.\n");
    MakeFile(System + "/sounds/mine/index.theme", "[Sound Theme]\nDirectories=stereo/deep\n");
    MakeFile(System + "/sounds/mine/stereo/deep/a.oga");
    MakeFile(System + "/sounds/other/index.theme", "[Sound Theme]\nDirectories=s\n");
    uint64_t first = SoundThemeStamp("__custom");
    EXPECT_EQ(SoundThemeStamp("__custom"), first);
    EXPECT_NE(SoundThemeStamp("other"), first) << "another theme, another stamp";
    struct Change {
        const char *Name;
        std::string Path;
    } changes[] = {
        {"a file added to the custom theme's '.' folder", Home + "/sounds/__custom/bell.oga"},
        {"a file added to an inherited theme's listed folder", System + "/sounds/mine/stereo/deep/b.oga"},
        {"a theme installed beside them", System + "/sounds/newtheme"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.Name);
        uint64_t before = SoundThemeStamp("__custom");
        // Modification times may be coarse: the change lands in a later tick.
        usleep(20000);
        if (c.Path.find('.', c.Path.rfind('/')) != std::string::npos)
            MakeFile(c.Path);
        else
            ASSERT_EQ(mkdir(c.Path.c_str(), 0700), 0);
        EXPECT_NE(SoundThemeStamp("__custom"), before);
    }
    // Only the chain's folders count: a file written in an unrelated theme does not.
    uint64_t before = SoundThemeStamp("__custom");
    usleep(20000);
    MakeFile(System + "/sounds/other/s/x.oga");
    EXPECT_EQ(SoundThemeStamp("__custom"), before);
}

TEST_F(ThemeFolders, FallsBackToTheInstalledFreedesktopTheme)
{
    struct stat st;
    if (stat((std::string(FreedesktopDir) + "/index.theme").c_str(), &st) != 0)
        GTEST_SKIP() << "the sound-theme-freedesktop package is not installed (" << FreedesktopDir << ")";
    MakeFile(Home + "/sounds/mine/index.theme", "[Sound Theme]\nName=Mine\nInherits=freedesktop\nDirectories=stereo\n");
    MakeFile(Home + "/sounds/mine/stereo/dialog-warning.wav");
    std::string fd = std::string(FreedesktopDir) + "/stereo/";
    EXPECT_EQ(Resolve("mine", "dialog-warning"), Home + "/sounds/mine/stereo/dialog-warning.wav");
    EXPECT_EQ(Resolve("mine", "bell"), fd + "bell.oga");
    EXPECT_EQ(Resolve("mine", "bell-terminal"), fd + "bell.oga");
    EXPECT_EQ(Resolve(nullptr, "dialog-warning"), fd + "dialog-warning.oga");
    EXPECT_EQ(Resolve("", "dialog-error"), fd + "dialog-error.oga") << "a symlink in the theme";
    EXPECT_EQ(Resolve("not-installed", "complete"), fd + "complete.oga");
    EXPECT_EQ(Resolve("mine", "nothing-like-this"), "(2)");
    // With XDG_DATA_DIRS unset the defaults /usr/local/share:/usr/share apply.
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(Resolve("mine", "bell"), fd + "bell.oga");
}

} // namespace
