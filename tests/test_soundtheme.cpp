// Sound themes: index.theme parsing, locale variants, the order of the
// candidate files, and resolution over real theme folders of the test's own
// (with the installed freedesktop theme where the tests need it).
#include "platform/soundtheme.h"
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

struct IndexCase {
    const char *Name;
    std::string Text;
    uint32_t Result;
    std::vector<std::string> Parents, Directories;
};

TEST(SoundThemeIndex, ParsesTheKeysTheLookupNeeds)
{
    const IndexCase cases[] = {
        {"the freedesktop index", "[Sound Theme]\nName=Default\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n",
         HostOk, {}, {"stereo"}},
        {"blank-separated lists, a 5.1 directory left out",
         "[Sound Theme]\nName=Birch\nName[fr]=Bouleau\nInherits=wood,default\nDirectories=stereo 5.1\n\n"
         "[stereo]\nOutputProfile=stereo\n\n[5.1]\nOutputProfile=5.1\n",
         HostOk, {"wood", "default"}, {"stereo"}},
        {"a directory without a group or profile is stereo",
         "[Sound Theme]\nDirectories=a;b, c\n[b]\nComment=x\n[c]\nOutputProfile=stereo\n", HostOk, {}, {"a", "b", "c"}},
        {"CRLF, comments, blanks around '=' and at the line ends",
         "# comment\r\n[Sound Theme]\r\n  Inherits =  freedesktop  \r\n# Directories=wrong\r\nDirectories\t=\tstereo\r\n",
         HostOk, {"freedesktop"}, {"stereo"}},
        {"first key and first group count",
         "[Sound Theme]\nDirectories=one\nDirectories=two\n[Sound Theme]\nInherits=late\n[one]\nOutputProfile=stereo\n"
         "[one]\nOutputProfile=5.1\n",
         HostOk, {}, {"one"}},
        {"keys of other groups and localised keys are not the theme's",
         "[Other]\nInherits=nope\n[Sound Theme]\nInherits[de]=nein\nDirectories=stereo\n", HostOk, {}, {"stereo"}},
        {"unsafe names dropped, duplicates once",
         "[Sound Theme]\nInherits=../up,.,..,ok,ok,a\\b\nDirectories=../../etc,stereo,stereo\n", HostOk, {"ok"},
         {"stereo"}},
        {"at most eight names kept",
         "[Sound Theme]\nInherits=p1,p2,p3,p4,p5,p6,p7,p8,p9\nDirectories=d1 d2 d3 d4 d5 d6 d7 d8 d9\n", HostOk,
         {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}, {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
        {"a name too long for its field is dropped",
         "[Sound Theme]\nInherits=" + std::string(64, 'x') + "," + std::string(63, 'y') + "\n", HostOk,
         {std::string(63, 'y')}, {}},
        {"no [Sound Theme] group", "[Icon Theme]\nDirectories=stereo\n", HostErrorInvalidParameter, {}, {}},
        {"empty text", "", HostErrorInvalidParameter, {}, {}},
        {"a header without its closing bracket", "[Sound Theme\nDirectories=stereo\n", HostErrorInvalidParameter, {}, {}},
        {"no newline at the end", "[Sound Theme]\nDirectories=stereo", HostOk, {}, {"stereo"}},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SoundThemeIndex index;
        memset(&index, 0x5A, sizeof index);
        EXPECT_EQ(SoundThemeParseIndex(c.Text.data(), uint32_t(c.Text.size()), &index), c.Result);
        EXPECT_EQ(Names(index.Parents, index.ParentCount), c.Parents);
        EXPECT_EQ(Names(index.Directories, index.DirectoryCount), c.Directories);
    }
    // The length bounds the text: what follows it is never read.
    std::string text = "[Sound Theme]\nDirectories=stereo,more";
    SoundThemeIndex index;
    ASSERT_EQ(SoundThemeParseIndex(text.data(), uint32_t(text.size() - 5), &index), HostOk);
    EXPECT_EQ(Names(index.Directories, index.DirectoryCount), std::vector<std::string>{"stereo"});
}

TEST(SoundThemeLocale, VariantsFromTheMessagesLocale)
{
    struct Case {
        const char *Locale;
        std::vector<std::string> Variants;
    } cases[] = {
        {"de_DE.UTF-8@euro", {"de_DE@euro", "de_DE", "de", "C"}},
        {"de_DE.UTF-8", {"de_DE", "de", "C"}},
        {"pt_BR", {"pt_BR", "pt", "C"}},
        {"fr", {"fr", "C"}},
        {"sr@latin", {"sr@latin", "sr", "C"}},
        {"C", {"C"}},
        {"C.UTF-8", {"C"}},
        {"POSIX", {"C"}},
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

TEST(SoundThemeNames, EntryPrefixAndSafeNames)
{
    EXPECT_STREQ(SoundThemeEntryId("theme:bell"), "bell");
    EXPECT_STREQ(SoundThemeEntryId("THEME:Bell"), "Bell");
    EXPECT_STREQ(SoundThemeEntryId("theme:"), "");
    EXPECT_EQ(SoundThemeEntryId("theme"), nullptr);
    EXPECT_EQ(SoundThemeEntryId("C:\\theme:bell"), nullptr);
    EXPECT_EQ(SoundThemeEntryId(nullptr), nullptr);
    for (const char *good : {"bell", "dialog-warning", "a.b", "x_y"})
        EXPECT_EQ(SoundThemeIsSafeName(good, 64), 1u) << good;
    for (const char *bad : {"", ".", "..", "a/b", "a\\b", "a b", "a,b", "a\tb", "\x7f"})
        EXPECT_EQ(SoundThemeIsSafeName(bad, 64), 0u) << bad;
    EXPECT_EQ(SoundThemeIsSafeName("abc", 4), 1u);
    EXPECT_EQ(SoundThemeIsSafeName("abcd", 4), 0u) << "does not fit its field";
}

void SetName(char *field, const char *name) { snprintf(field, SoundThemeNameBytes, "%s", name); }

std::vector<std::string> AllCandidates(SoundThemeSearch *s, uint32_t pathSizeBytes = 512)
{
    std::vector<std::string> out;
    std::vector<char> path(pathSizeBytes);
    SoundThemeSearchStart(s);
    while (SoundThemeSearchNext(s, path.data(), pathSizeBytes))
        out.push_back(path.data());
    return out;
}

// The order written out by hand from the lookup rules: theme by theme, each
// id from the longest, directory, locale variants then none, base, extension;
// unthemed files last.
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
    s.Chain[0].Index.DirectoryCount = 1;
    SetName(s.Chain[0].Index.Directories[0], "stereo");
    SetName(s.Chain[1].Name, "freedesktop");
    s.Chain[1].BaseMask = 3;
    s.Chain[1].Index.DirectoryCount = 1;
    SetName(s.Chain[1].Index.Directories[0], "st");

    std::vector<std::string> expected;
    auto add = [&](const std::string &stem) {
        for (const char *ext : {".oga", ".ogg", ".wav"})
            expected.push_back(stem + ext);
    };
    for (const char *id : {"a-b", "a"}) {
        add(std::string("/h/mine/stereo/C/") + id);
        add(std::string("/h/mine/stereo/") + id);
    }
    for (const char *id : {"a-b", "a"}) {
        add(std::string("/h/freedesktop/st/C/") + id);
        add(std::string("/u/freedesktop/st/C/") + id);
        add(std::string("/h/freedesktop/st/") + id);
        add(std::string("/u/freedesktop/st/") + id);
    }
    for (const char *id : {"a-b", "a"}) {
        add(std::string("/h/") + id);
        add(std::string("/u/") + id);
    }
    EXPECT_EQ(AllCandidates(&s), expected);

    // Candidates that do not fit are passed over, not cut.
    std::vector<std::string> shortOnes = AllCandidates(&s, 11);   // "/h/a-b.oga" and its zero
    EXPECT_EQ(shortOnes, (std::vector<std::string>{"/h/a-b.oga", "/h/a-b.ogg", "/h/a-b.wav", "/u/a-b.oga", "/u/a-b.ogg",
                                                   "/u/a-b.wav", "/h/a.oga", "/h/a.ogg", "/h/a.wav", "/u/a.oga",
                                                   "/u/a.ogg", "/u/a.wav"}));

    // An unsafe id lists nothing at all.
    snprintf(s.Id, sizeof s.Id, "../a");
    EXPECT_TRUE(AllCandidates(&s).empty());
    // Ids of several parts shorten one part at a time; a leading '-' stays.
    snprintf(s.Id, sizeof s.Id, "-x-y");
    s.ChainCount = 0;
    s.BaseCount = 1;
    EXPECT_EQ(AllCandidates(&s), (std::vector<std::string>{"/h/-x-y.oga", "/h/-x-y.ogg", "/h/-x-y.wav", "/h/-x.oga",
                                                          "/h/-x.ogg", "/h/-x.wav"}));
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

TEST_F(ThemeFolders, ResolvesThroughChainLocaleAndFallbacks)
{
    // No freedesktop theme along these bases: the chain is the test's own.
    setenv("XDG_DATA_DIRS", System.c_str(), 1);
    // "mine" lives in two bases; its index is the first along them (home),
    // which inherits "middle", which inherits "mine" again (a cycle).
    MakeFile(Home + "/sounds/mine/index.theme", "[Sound Theme]\nName=Mine\nInherits=middle\nDirectories=stereo\n");
    MakeFile(System + "/sounds/mine/index.theme", "[Sound Theme]\nName=Wrong\nDirectories=other\n");
    MakeFile(Home + "/sounds/mine/stereo/dialog-warning.oga");
    MakeFile(Home + "/sounds/mine/stereo/de/dialog-warning.ogg");   // the locale's folder wins
    MakeFile(System + "/sounds/mine/stereo/only-system.wav");         // same theme, other base
    MakeFile(System + "/sounds/mine/other/message.oga");              // not a directory of the index used
    MakeFile(System + "/sounds/middle/index.theme", "[Sound Theme]\nInherits=mine\nDirectories=s51 st\n[s51]\n"
                                                     "OutputProfile=5.1\n[st]\nOutputProfile=stereo\n");
    MakeFile(System + "/sounds/middle/st/from-middle.wav");
    MakeFile(System + "/sounds/middle/s51/five-one.oga");
    MakeFile(System + "/sounds/middle/st/de_DE/localised.oga");
    MakeFile(System + "/sounds/middle/st/localised.oga");
    MakeFile(System + "/sounds/unthemed-one.wav");
    mkdir((Home + "/sounds/mine/stereo/folder.oga").c_str(), 0700);    // not a regular file
    MakeFile(System + "/sounds/mine/stereo/folder.ogg");
    ASSERT_EQ(symlink((System + "/sounds/middle/st/from-middle.wav").c_str(), (Home + "/sounds/mine/stereo/linked.wav").c_str()), 0);

    struct Case {
        const char *Theme, *Id, *Expected;
    } cases[] = {
        {"mine", "dialog-warning", "H/mine/stereo/de/dialog-warning.ogg"},
        {"mine", "dialog-warning-extra-more", "H/mine/stereo/de/dialog-warning.ogg"},
        {"mine", "only-system", "S/mine/stereo/only-system.wav"},
        {"mine", "message", "(2)"},
        {"mine", "from-middle", "S/middle/st/from-middle.wav"},
        {"mine", "localised", "S/middle/st/de_DE/localised.oga"},
        {"mine", "five-one", "(2)"},
        {"mine", "unthemed-one", "S/unthemed-one.wav"},
        {"mine", "folder", "S/mine/stereo/folder.ogg"},
        {"mine", "linked", "H/mine/stereo/linked.wav"},
        {"middle", "dialog-warning", "H/mine/stereo/de/dialog-warning.ogg"},
        {"no-such-theme", "from-middle", "(2)"},
        {"mine", "../mine/stereo/dialog-warning", "(87)"},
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
