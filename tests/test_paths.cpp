// SPDX-License-Identifier: MIT
// Path mapping: the pure rewrite from tables, the buffer limits byte by byte,
// and the full mapping with drive variables, the prefix and the
// case-insensitive fallback on real directories.
#include "platform/profile/files.h"
#include "platform/kernel/session.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testsupport;

namespace {

struct RewriteCase {
    const char *Name;
    const char *DosPath;
    const char *DriveRoot;
    uint32_t Result;
    const char *Expected;
    const char *Why;
};

const RewriteCase RewriteCases[] = {
    {"DoubleBackslash", "C:\\\\VORN.INI", "/p/drive_c", HostOk, "/p/drive_c/VORN.INI",
     "the default base C:\\ plus \\VORN.INI gives two backslashes; they collapse"},
    {"RootOfCurrentDrive", "\\VORN.INI", nullptr, HostOk, "/VORN.INI", "an empty base gives a Linux-absolute name"},
    {"MappedDrive", "D:\\MEDIA\\X.WAV", "/mnt/d", HostOk, "/mnt/d/MEDIA/X.WAV", "TOLV_DRIVE_D root"},
    {"RootWithTrailingSlash", "D:\\MEDIA\\X.WAV", "/mnt/d//", HostOk, "/mnt/d/MEDIA/X.WAV", "no doubled slash"},
    {"RootIsSlash", "D:\\X", "/", HostOk, "/X", "a drive may map to the Linux root"},
    {"RelativeRoot", "D:\\X", "media", HostOk, "media/X", "a relative root stays relative"},
    {"DriveRelative", "C:VORN.INI", "/r", HostOk, "/r/VORN.INI", "no current directory per drive"},
    {"BareDrive", "C:", "/r", HostOk, "/r", "the drive's root"},
    {"DriveRoot", "C:\\", "/r/", HostOk, "/r", "the drive's root"},
    {"MixedSeparators", "C:/a\\\\b//c\\", "/r", HostOk, "/r/a/b/c", "both separators, repeats collapse"},
    {"DotsDropped", "C:\\.\\a\\.\\b", "/r", HostOk, "/r/a/b", "'.' names nothing"},
    {"DotDotInside", "C:\\a\\b\\..\\c", "/r", HostOk, "/r/a/c", "'..' removes one component"},
    {"DotDotClamped", "C:\\..\\..\\etc\\passwd", "/r", HostOk, "/r/etc/passwd", "never above the drive root"},
    {"DotDotToRoot", "C:\\a\\..\\..", "/r", HostOk, "/r", "stops at the root"},
    {"DotDotRootSlash", "D:\\..\\x", "/", HostOk, "/x", "clamped at / as well"},
    {"NativeAbsoluteKeepsDotDot", "/usr/../etc", nullptr, HostOk, "/usr/../etc", "native paths are the kernel's"},
    {"NativeRelative", "sub\\x.wav", nullptr, HostOk, "sub/x.wav", "relative to the current directory"},
    {"NativeRelativeParent", "..\\x", nullptr, HostOk, "../x", "relative '..' works as in a shell"},
    {"OnlyDot", ".", nullptr, HostOk, ".", "the current directory"},
    {"OnlySeparator", "\\", nullptr, HostOk, "/", "the Linux root"},
    {"BaseListText", "D:\\MEDIA;E:\\X", "/d", HostOk, "/d/MEDIA;E:/X",
     "';' and ':' inside a name are plain bytes (the list is cut before mapping)"},
    {"MixedCaseKept", "c:\\Media\\Alarm.Wav", "/r", HostOk, "/r/Media/Alarm.Wav", "the rewrite keeps case"},
    {"UnmappedDrive", "E:\\X", nullptr, HostErrorPathNotFound, "", "an unmapped drive is missing"},
    {"EmptyRoot", "E:\\X", "", HostErrorPathNotFound, "", "an empty root maps nothing"},
    {"Empty", "", nullptr, HostErrorPathNotFound, "", "an empty name is missing"},
    {"Null", nullptr, nullptr, HostErrorPathNotFound, "", "no name at all"},
};

TEST(PathRewrite, TableOfNames)
{
    for (const RewriteCase &row : RewriteCases) {
        SCOPED_TRACE(std::string(row.Name) + ": " + row.Why);
        char out[512];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(PathRewrite(row.DosPath, row.DriveRoot, out, sizeof out), row.Result);
        EXPECT_STREQ(out, row.Expected);
    }
}

TEST(PathRewrite, DriveLetters)
{
    struct {
        const char *Path;
        char Letter;
    } rows[] = {{"C:\\X", 'C'}, {"c:", 'C'}, {"z:x", 'Z'}, {"1:\\", 0}, {":", 0}, {"", 0},
                {"CC:", 0},     {"\\C:", 0}, {"@:", 0},  {"[:", 0},   {nullptr, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Path ? row.Path : "(null)");
        EXPECT_EQ(PathDriveLetter(row.Path), row.Letter);
    }
}

// Every buffer size from 0 to one past the need: the result fits exactly or
// is HostErrorBufferOverflow with an empty text, and nothing past the buffer
// changes.
TEST(PathRewrite, NeverWritesPastTheBuffer)
{
    const char *dosPath = "C:\\MEDIA\\SOUNDS\\ALARM.WAV";
    const std::string expected = "/root/of/c/MEDIA/SOUNDS/ALARM.WAV";
    for (uint32_t size = 0; size <= expected.size() + 2; size++) {
        SCOPED_TRACE(size);
        char area[128];
        memset(area, 0x5A, sizeof area);
        uint32_t rc = PathRewrite(dosPath, "/root/of/c", area, size);
        if (size >= expected.size() + 1) {
            EXPECT_EQ(rc, HostOk);
            EXPECT_EQ(std::string(area), expected);
        } else {
            EXPECT_EQ(rc, HostErrorBufferOverflow);
            if (size > 0) {
                EXPECT_EQ(area[0], 0);
            }
        }
        for (uint32_t i = size; i < sizeof area; i++)
            ASSERT_EQ(area[i], 0x5A) << "byte " << i << " written";
    }
}

TEST(PathRewrite, OverlongNames)
{
    char out[8192];
    std::string component(255, 'a');
    EXPECT_EQ(PathRewrite(("C:\\" + component).c_str(), "/r", out, sizeof out), HostOk);
    EXPECT_EQ(std::string(out), "/r/" + component);
    component += 'a';
    EXPECT_EQ(PathRewrite(("C:\\" + component).c_str(), "/r", out, sizeof out), HostErrorBufferOverflow)
        << "a component over the Linux name limit";
    EXPECT_STREQ(out, "");

    std::string deep;
    for (int i = 0; i < 2000; i++)
        deep += "\\abc";
    EXPECT_EQ(PathRewrite(deep.c_str(), nullptr, out, 260), HostErrorBufferOverflow);
    EXPECT_STREQ(out, "");
    std::string longRoot(300, 'r');
    EXPECT_EQ(PathRewrite("C:\\X", ("/" + longRoot).c_str(), out, 260), HostErrorBufferOverflow);
}

// ---- The full mapping ----------------------------------------------------------------

struct PathMapTest : ::testing::Test {
    TestSession Session;
    std::string Map(const char *dosPath, uint32_t *rc = nullptr)
    {
        char out[4096];
        uint32_t r = PathMap(dosPath, out, sizeof out);
        if (rc != nullptr)
            *rc = r;
        return out;
    }
    void Touch(const std::string &path) { WriteFile(path, "x"); }
};

TEST_F(PathMapTest, DrivesAndPrefix)
{
    unsetenv("TOLV_DRIVE_C");
    unsetenv("TOLV_DRIVE_D");
    uint32_t rc;
    EXPECT_EQ(Map("C:\\\\VORN.INI", &rc), Session.Prefix + "/drive_c/VORN.INI");
    EXPECT_EQ(rc, HostOk);
    EXPECT_EQ(Map("D:\\MEDIA\\X.WAV", &rc), "");
    EXPECT_EQ(rc, HostErrorPathNotFound) << "D: is unmapped";

    std::string d = Session.Root + "/d";
    setenv("TOLV_DRIVE_D", d.c_str(), 1);
    EXPECT_EQ(Map("d:\\MEDIA\\X.WAV", &rc), d + "/MEDIA/X.WAV");
    EXPECT_EQ(rc, HostOk);
    setenv("TOLV_DRIVE_C", d.c_str(), 1);
    EXPECT_EQ(Map("C:\\VORN.INI"), d + "/VORN.INI") << "TOLV_DRIVE_C overrides the prefix";
    setenv("TOLV_DRIVE_D", "", 1);
    EXPECT_EQ(Map("D:\\X", &rc), "");
    EXPECT_EQ(rc, HostErrorPathNotFound) << "an empty variable maps nothing";
    unsetenv("TOLV_DRIVE_C");
    unsetenv("TOLV_DRIVE_D");
    EXPECT_EQ(Map("\\VORN.INI"), "/VORN.INI");
}

TEST_F(PathMapTest, PrefixLookupOrder)
{
    struct {
        const char *Name;
        const char *Prefix, *DataHome, *Home;
        const char *Expected;
    } rows[] = {
        {"TolvPrefixFirst", "/a/prefix", "/xdg", "/home/u", "/a/prefix"},
        {"XdgDataHome", nullptr, "/xdg", "/home/u", "/xdg/tolv"},
        {"EmptyPrefixIgnored", "", "/xdg", "/home/u", "/xdg/tolv"},
        {"RelativeXdgIgnored", nullptr, "rel/xdg", "/home/u", "/home/u/.local/share/tolv"},
        {"HomeFallback", nullptr, nullptr, "/home/u", "/home/u/.local/share/tolv"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        auto set = [](const char *name, const char *value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("TOLV_PREFIX", row.Prefix);
        set("XDG_DATA_HOME", row.DataHome);
        set("HOME", row.Home);
        char out[512];
        EXPECT_EQ(SessionPrefixDir(out, sizeof out), HostOk);
        EXPECT_STREQ(out, row.Expected);
        EXPECT_EQ(SessionPrefixDir(out, 5), HostErrorBufferOverflow);
        EXPECT_STREQ(out, "");
    }
    setenv("TOLV_PREFIX", Session.Prefix.c_str(), 1);
}

TEST_F(PathMapTest, CaseInsensitiveFallback)
{
    std::string c = Session.DriveC();
    mkdir((c + "Media").c_str(), 0755);
    mkdir((c + "Media/Sub").c_str(), 0755);
    Touch(c + "Media/Sub/Alarm.Wav");
    Touch(c + "Media/exact.wav");
    Touch(c + "Media/EXACT.WAV");
    Touch(c + "Media/twin.wav");
    Touch(c + "Media/Twin.wav");
    mkdir((c + "Dup").c_str(), 0755);
    mkdir((c + "DUP").c_str(), 0755);

    uint32_t rc;
    EXPECT_EQ(Map("C:\\MEDIA\\SUB\\ALARM.WAV", &rc), c + "Media/Sub/Alarm.Wav");
    EXPECT_EQ(rc, HostOk);
    EXPECT_EQ(Map("c:\\media\\sub\\alarm.wav"), c + "Media/Sub/Alarm.Wav");
    EXPECT_EQ(Map("C:\\Media\\exact.wav"), c + "Media/exact.wav") << "an exact name wins over other spellings";
    EXPECT_EQ(Map("C:\\Media\\EXACT.WAV"), c + "Media/EXACT.WAV");
    EXPECT_EQ(Map("C:\\MEDIA\\TWIN.WAV", &rc), "") << "two spellings match: refused";
    EXPECT_EQ(rc, HostErrorFileNotFound);
    EXPECT_EQ(Map("C:\\dup\\x", &rc), "");
    EXPECT_EQ(rc, HostErrorPathNotFound) << "an ambiguous directory";
    EXPECT_EQ(Map("C:\\MEDIA\\NOPE\\ALARM.WAV", &rc), c + "Media/NOPE/ALARM.WAV")
        << "folded up to the first missing component, the rest as written";
    EXPECT_EQ(rc, HostOk);
    EXPECT_EQ(Map("C:\\Media\\Sub\\..\\..\\..\\MEDIA\\SUB\\ALARM.WAV"), c + "Media/Sub/Alarm.Wav")
        << "'..' stays inside the drive";
    // Non-letters are not folded: a-z only.
    Touch(c + "Media/\xC4rger.wav");
    EXPECT_EQ(Map("C:\\Media\\\xE4RGER.WAV"), c + "Media/\xE4RGER.WAV");

    // Native names fold too, below the Linux root.
    std::string native = Session.Root + "/Native";
    mkdir(native.c_str(), 0755);
    Touch(native + "/File.Txt");
    EXPECT_EQ(Map((Session.Root + "/NATIVE/FILE.TXT").c_str()), native + "/File.Txt");
}

TEST_F(PathMapTest, DriveRootIsNotFolded)
{
    std::string d = Session.Root + "/DriveD";
    mkdir(d.c_str(), 0755);
    Touch(d + "/X.WAV");
    std::string wrongCase = Session.Root + "/drived";
    setenv("TOLV_DRIVE_D", wrongCase.c_str(), 1);
    EXPECT_EQ(Map("D:\\X.WAV"), wrongCase + "/X.WAV") << "the root is a Linux path, taken as given";
    unsetenv("TOLV_DRIVE_D");
}

TEST_F(PathMapTest, SmallBuffers)
{
    char out[16];
    EXPECT_EQ(PathMap("C:\\VORN.INI", out, sizeof out), HostErrorBufferOverflow) << "the prefix does not fit";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(PathMap("C:\\VORN.INI", nullptr, 0), HostErrorBufferOverflow);
}

} // namespace
