// SPDX-License-Identifier: MIT
// The profile store: values byte for byte, the text edits from tables, the
// handles and defaults, bad files, and the write path under concurrent
// writers, killed writers and injected faults.
#include "platform/profile/files.h"
#include "platform/profile/profile.h"
#include "tests/helpers/profile_writer_value.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/file.h>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

const char *const ProfileDosPath = "C:\\\\VORN.INI";

// Names in `dir` other than the profile and its lock file.
std::vector<std::string> StrayFiles(const std::string &dir)
{
    std::vector<std::string> stray;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "VORN.INI" && name != "VORN.INI.lock")
            stray.push_back(name);
    }
    if (d)
        closedir(d);
    return stray;
}

bool FileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

struct ProfileTest : ::testing::Test {
    TestSession Session;
    std::string Path = Session.DriveC("VORN.INI");
    uint32_t Profile = 0;

    void SetUp() override
    {
        Profile = ProfileOpen(1, ProfileDosPath);
        ASSERT_NE(Profile, 0u);
    }
    void TearDown() override
    {
        FaultDisarm();
        ProfileClose(Profile);
    }
    std::string Read(const char *application, const char *key, const char *defaultValue = "DEF",
                     uint32_t sizeBytes = 520, uint32_t *result = nullptr, uint32_t profile = 0)
    {
        std::vector<char> buffer(sizeBytes + 1, '\x7F');
        uint32_t r = ProfileReadString(profile ? profile : Profile, application, key, defaultValue, buffer.data(),
                                       sizeBytes);
        if (result)
            *result = r;
        EXPECT_EQ(buffer[sizeBytes], '\x7F') << "written past the buffer";
        EXPECT_EQ(buffer[r], 0) << "zero after the bytes counted";
        return std::string(buffer.data(), r);
    }
};

// ---- Values ---------------------------------------------------------------------------

TEST_F(ProfileTest, ValuesComeBackByteForByte)
{
    struct {
        const char *Name;
        std::string Value;
    } rows[] = {
        {"LeadingBlank", " TRUE"},
        {"TrailingBlanks", "TRUE  "},
        {"EntryWithHashes", "x.wav#Desc#50"},
        {"OnlyHash", "#"},
        {"Equals", "a=b=c"},
        {"Semicolon", ";not a comment"},
        {"Brackets", "[NotAHeader]"},
        {"Quotes", "\"quoted\""},
        {"Tab", "\tx\t"},
        {"Empty", ""},
        {"Longest", std::string(519, 'L')},
        {"HighBytes", "\xE4\xF6\xFC\xFF"},
    };
    int index = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        std::string key = "K" + std::to_string(index++);
        ASSERT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSounds", key.c_str(), row.Value.c_str()), 1u);
        uint32_t result;
        EXPECT_EQ(Read("VORN2_AlarmSounds", key.c_str(), "DEF", 520, &result), row.Value);
        EXPECT_EQ(result, row.Value.size());
        EXPECT_NE(ReadFile(Path).find("\n" + key + "=" + row.Value + "\n"), std::string::npos)
            << "stored as the plain line key=value";
    }
    // And all of them are still there after the later writes.
    index = 0;
    for (const auto &row : rows)
        EXPECT_EQ(Read("VORN2_AlarmSounds", ("K" + std::to_string(index++)).c_str()), row.Value) << row.Name;
}

// Files written by hand (or by another program) read by the rules.
TEST_F(ProfileTest, FileTextTable)
{
    struct {
        const char *Name;
        std::string Text;
        const char *Application, *Key;
        const char *Expected;   // null: absent, the default comes back
    } rows[] = {
        {"Plain", "[A]\nk=v\n", "A", "k", "v"},
        {"Crlf", "[A]\r\nk= v \r\nz=1\r\n", "A", "k", " v "},
        {"CrlfLast", "[A]\r\nk=v\r\n", "A", "k", "v"},
        {"OnlyOneCrDropped", "[A]\nk=v\r\r\n", "A", "k", "v\r"},
        {"NoNewlineAtEnd", "[A]\nk=tail", "A", "k", "tail"},
        {"BlanksAroundKeyCount", "[A]\nk =v\n", "A", "k", nullptr},
        {"KeyWithBlank", "[A]\nk =v\n", "A", "k ", "v"},
        {"ValueAfterFirstEquals", "[A]\nk==v=\n", "A", "k", "=v="},
        {"EmptyValue", "[A]\nk=\n", "A", "k", ""},
        {"HashIsNoComment", "[A]\nk=x#y ;z\n", "A", "k", "x#y ;z"},
        {"DuplicateFirstWins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
        {"SecondSection", "[A]\nx=1\n[B]\nk=b\n[A]\nk=a2\n", "A", "k", "a2"},
        {"ApplicationsExact", "[a]\nk=v\n", "A", "k", nullptr},
        {"KeysExact", "[A]\nK=v\n", "A", "k", nullptr},
        {"HeaderWithBlank", "[A] \nk=v\n", "A", "k", nullptr},
        {"KeyBeforeAnyHeader", "k=v\n[A]\n", "A", "k", nullptr},
        {"LineWithoutEquals", "[A]\njunk line\nk=v\n", "A", "k", "v"},
        {"CommentLikeKey", "[A]\n;k=v\n", "A", ";k", "v"},
        {"BinaryBytes", std::string("[A]\n\x01\xFF\x00=\x80\nk=v\x01\n", 16), "A", "k", "v\x01"},
        {"EmptyFile", "", "A", "k", nullptr},
        {"OnlyNewlines", "\n\n\r\n", "A", "k", nullptr},
        {"BracketLineWithEquals", "[A]\n[x=]\nk=v\n", "A", "k", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        WriteFile(Path, row.Text);
        EXPECT_EQ(Read(row.Application, row.Key), row.Expected ? row.Expected : "DEF");
    }
}

// ---- Edits ----------------------------------------------------------------------------

TEST(ProfileText, EditTable)
{
    struct {
        const char *Name;
        std::string Text;
        const char *Application, *Key, *Value;
        std::string Expected;
        const char *Why;
    } rows[] = {
        {"NewFile", "", "A", "k", "v", "[A]\nk=v\n", "an empty profile gets the application"},
        {"NewApplication", "[A]\nk=v\n", "B", "k", "w", "[A]\nk=v\n[B]\nk=w\n", "appended at the end"},
        {"NewApplicationNoNewline", "[A]\nk=v", "B", "k", "w", "[A]\nk=v\n[B]\nk=w\n", "the last line is ended"},
        {"NewKey", "[A]\nk=v\n\n[B]\nx=1\n", "A", "j", "2", "[A]\nk=v\nj=2\n\n[B]\nx=1\n",
         "after the section's last non-empty line"},
        {"NewKeyInEmptySection", "[A]\n[B]\n", "A", "j", "2", "[A]\nj=2\n[B]\n", "right after the header"},
        {"NewKeyHeaderWithoutNewline", "[A]", "A", "j", "2", "[A]\nj=2\n", ""},
        {"Replace", "[A]\nk=old\nz=1\n", "A", "k", "new", "[A]\nk=new\nz=1\n", "in place"},
        {"ReplaceKeepsCrlf", "[A]\r\nk=old\r\n", "A", "k", "n", "[A]\r\nk=n\r\n", "the line keeps its ending"},
        {"NewLinesTakeCrlf", "[A]\r\nk=v\r\n", "B", "k", "w", "[A]\r\nk=v\r\n[B]\r\nk=w\r\n", ""},
        {"DuplicatesDropped", "[A]\nk=1\nx=0\nk=2\n[A]\nk=3\n", "A", "k", "n", "[A]\nk=n\nx=0\n[A]\n",
         "the first is replaced, later ones go"},
        {"DeleteKey", "[A]\nk=1\nx=0\nk=2\n", "A", "k", nullptr, "[A]\nx=0\n", "every occurrence"},
        {"DeleteAbsentKey", "[A]\nx=0\n", "A", "k", nullptr, "[A]\nx=0\n", "no change"},
        {"DeleteApplication", "[A]\nk=1\n[B]\nk=2\n[A]\nj=3\n", "A", nullptr, nullptr, "[B]\nk=2\n",
         "all its sections"},
        {"OtherLinesKept", ";c\n[A]\njunk\nk=1\n", "A", "k", "2", ";c\n[A]\njunk\nk=2\n", ""},
        {"KeyBeforeHeaderUntouched", "k=0\n[A]\nk=1\n", "A", "k", "2", "k=0\n[A]\nk=2\n", ""},
        {"BracketedApplication", "", "A]B", "k", "v", "[A]B]\nk=v\n", "reads back as A]B"},
        {"LastHeaderEndsInCr", "x\r\n[A]\r", "A", "k", "v", "x\r\n[A]\r\nk=v\r\n",
         "a lone CR at the end is the header's line ending (found by fuzzing)"},
        {"LastLineEndsInCr", "[A]\nx=1\r", "B", "k", "v", "[A]\nx=1\r\n[B]\nk=v\n", "ended with LF only"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.Name) + " " + row.Why);
        char out[512];
        uint32_t n = ProfileTextEdit(row.Text.data(), uint32_t(row.Text.size()), row.Application, row.Key, row.Value,
                                     out, sizeof out);
        ASSERT_LE(n, sizeof out);
        EXPECT_EQ(std::string(out, n), row.Expected);
        if (row.Key && row.Value) {
            uint32_t offset, length;
            ASSERT_EQ(ProfileTextFind(out, n, row.Application, row.Key, &offset, &length), 1u);
            EXPECT_EQ(std::string(out + offset, length), row.Value);
        }
    }
}

TEST(ProfileText, EditRefusals)
{
    struct {
        const char *Name;
        const char *Application, *Key, *Value;
    } rows[] = {
        {"NoApplication", nullptr, "k", "v"},
        {"NewlineInValue", "A", "k", "v\n[B]\nx=1"},
        {"CrInValue", "A", "k", "v\r"},
        {"NewlineInKey", "A", "k\nx", "v"},
        {"EqualsInKey", "A", "k=x", "v"},
        {"BracketKey", "A", "[k", "v]"},
        {"NewlineInApplication", "A]\n[B", "k", "v"},
    };
    const std::string text = "[A]\nk=v\n";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        char out[256];
        EXPECT_EQ(ProfileTextEdit(text.data(), uint32_t(text.size()), row.Application, row.Key, row.Value, out,
                                  sizeof out),
                  ProfileTextInvalid);
    }
    char small[8];
    EXPECT_EQ(ProfileTextEdit(text.data(), uint32_t(text.size()), "A", "k", "a longer value", small, sizeof small),
              ProfileTextTooSmall);
}

TEST_F(ProfileTest, RefusedWritesChangeNothing)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "v"), 1u);
    std::string before = ReadFile(Path);
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k", "v\n[B]\nx=injected"), 0u);
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k=x", "v"), 0u);
    EXPECT_EQ(ProfileWriteString(Profile, nullptr, "k", "v"), 0u);
    EXPECT_EQ(ReadFile(Path), before);
}

TEST_F(ProfileTest, DeleteKeyAndApplication)
{
    ASSERT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsError", "Error", "5"), 1u);
    ASSERT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsError", "Other", "6"), 1u);
    ASSERT_EQ(ProfileWriteString(Profile, "Keep", "k", "1"), 1u);
    EXPECT_EQ(Read("VORN2_AlarmSoundsError", "Error"), "5");
    EXPECT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsError", "Error", nullptr), 1u);
    EXPECT_EQ(Read("VORN2_AlarmSoundsError", "Error"), "DEF");
    EXPECT_EQ(Read("VORN2_AlarmSoundsError", "Other"), "6");
    EXPECT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsError", "Error", nullptr), 1u) << "absent: no change";
    EXPECT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsError", nullptr, nullptr), 1u);
    EXPECT_EQ(Read("VORN2_AlarmSoundsError", "Other"), "DEF");
    EXPECT_EQ(ReadFile(Path), "[Keep]\nk=1\n");
}

TEST_F(ProfileTest, ListsKeysAndApplications)
{
    WriteFile(Path, "[A]\nk1=1\nk2=2\n[B]\nb=0\n[A]\nk1=dup\nk3=3\n");
    char buffer[64];
    memset(buffer, 0x7F, sizeof buffer);
    uint32_t n = ProfileReadString(Profile, "A", nullptr, "DEF", buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n + 1), std::string("k1\0k2\0k3\0\0", 10));
    EXPECT_EQ(n, 9u);
    n = ProfileReadString(Profile, nullptr, nullptr, "DEF", buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n + 1), std::string("A\0B\0\0", 5));
    n = ProfileReadString(Profile, "A", nullptr, "DEF", buffer, 7);
    EXPECT_EQ(std::string(buffer, n + 1), std::string("k1\0k2\0\0", 7)) << "only whole names";
    n = ProfileReadString(Profile, "None", nullptr, "DEF", buffer, sizeof buffer);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buffer[0], 0);
    // A name too long for the buffer is left out; the names after it are not.
    WriteFile(Path, "[A]\nk1=1\n" + std::string(100, 'L') + "=x\nk2=2\n");
    n = ProfileReadString(Profile, "A", nullptr, "DEF", buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n + 1), std::string("k1\0k2\0\0", 7));
}

// ---- Handles, defaults, cutting -------------------------------------------------------

TEST_F(ProfileTest, DefaultsForAbsentKeysAndBadHandles)
{
    ASSERT_EQ(ProfileWriteString(Profile, "VORN2_AlarmSoundsData", "Volume", "35"), 1u);
    uint32_t result;
    EXPECT_EQ(Read("VORN2_AlarmSoundsData", "EnableSounds", "TRUE", 260, &result), "TRUE");
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(Read("VORN2_AlarmSounds", "7", " ", 520, &result), " ");
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(Read("VORN2_AlarmSoundsData", "Missing", nullptr, 260, &result), "");
    EXPECT_EQ(result, 0u) << "an empty text copied counts 0";

    uint32_t closed = ProfileOpen(1, ProfileDosPath);
    ASSERT_NE(closed, 0u);
    EXPECT_EQ(ProfileClose(closed), 1u);
    EXPECT_EQ(ProfileClose(closed), 0u);
    for (uint32_t handle : {0u, 0xFFFFFFFFu, Profile + 1, Profile + 0x20u, closed, 12345678u}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(Read("VORN2_AlarmSoundsData", "Volume", "70", 260, &result, handle ? handle : 0xFFFFFFFFu), "70");
        EXPECT_EQ(result, 2u);
        EXPECT_EQ(ProfileWriteString(handle, "VORN2_AlarmSoundsData", "Volume", "1"), 0u);
    }
    // Handle 0 itself (the helper above maps 0 to this fixture's handle).
    char buffer[16];
    EXPECT_EQ(ProfileReadString(0, "VORN2_AlarmSoundsData", "Volume", "70", buffer, sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "70");
    EXPECT_EQ(Read("VORN2_AlarmSoundsData", "Volume"), "35") << "the bad handles wrote nothing";
}

TEST_F(ProfileTest, CutToTheBuffer)
{
    std::string value(519, 'v');
    value[258] = 'X';
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", value.c_str()), 1u);
    uint32_t result;
    EXPECT_EQ(Read("A", "k", "DEF", 520, &result), value);
    EXPECT_EQ(Read("A", "k", "DEF", 260, &result), value.substr(0, 259));
    EXPECT_EQ(result, 259u);
    EXPECT_EQ(Read("A", "k", "DEF", 1, &result), "");
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Read("A", "absent", "a long default", 5, &result), "a lo") << "defaults are cut too";
    EXPECT_EQ(ProfileReadString(Profile, "A", "k", "DEF", nullptr, 10), 0u);
}

// ---- Files that are not plain profiles ------------------------------------------------

TEST_F(ProfileTest, MissingFileIsCreatedAtFirstWrite)
{
    EXPECT_FALSE(FileExists(Path)) << "opening does not create it";
    EXPECT_EQ(Read("A", "k"), "DEF");
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k", nullptr), 1u);
    EXPECT_FALSE(FileExists(Path)) << "a delete in an empty profile writes nothing";
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k", "v"), 1u);
    EXPECT_EQ(ReadFile(Path), "[A]\nk=v\n");
    struct stat info;
    ASSERT_EQ(stat(Path.c_str(), &info), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~mask) << "private to the user";
    ASSERT_EQ(stat((Path + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~mask) << "no one else can open the lock and hold it";
    EXPECT_TRUE(StrayFiles(Session.DriveC()).empty());
}

TEST_F(ProfileTest, OpenRefusesWhatCannotBeAProfile)
{
    mkdir(Session.DriveC("DIR.INI").c_str(), 0700);
    ASSERT_EQ(mkfifo(Session.DriveC("PIPE.INI").c_str(), 0600), 0);
    struct {
        const char *Name;
        const char *DosPath;
    } rows[] = {
        {"Directory", "C:\\DIR.INI"},
        {"Fifo", "C:\\PIPE.INI"},
        {"Device", "/dev/zero"},
        {"MissingDirectory", "C:\\NODIR\\VORN.INI"},
        {"UnmappedDrive", "Q:\\VORN.INI"},
        {"Empty", ""},
        {"Null", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        int64_t start = MonotonicNs();
        EXPECT_EQ(ProfileOpen(1, row.DosPath), 0u);
        EXPECT_LT(MonotonicNs() - start, 2000000000);
    }
    uint32_t lowerCase = ProfileOpen(1, "c:\\vorn.ini");
    EXPECT_NE(lowerCase, 0u) << "a missing file in an existing directory";
    ProfileClose(lowerCase);
}

TEST_F(ProfileTest, FileTurnedIntoDirectoryGivesDefaults)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "v"), 1u);
    ASSERT_EQ(unlink(Path.c_str()), 0);
    ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);
    EXPECT_EQ(Read("A", "k"), "DEF");
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k", "w"), 0u);
    struct stat info;
    ASSERT_EQ(stat(Path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << "left alone";
}

// Above the cap a profile is neither read nor rewritten; an endless line or
// binary bytes below it are just text.
TEST_F(ProfileTest, OversizedAndOddFiles)
{
    std::string endless = "[A]\nk=" + std::string(1 << 20, 'e');
    WriteFile(Path, endless);
    EXPECT_EQ(Read("A", "k", "DEF", 16), std::string(15, 'e'));
    ASSERT_EQ(ProfileWriteString(Profile, "A", "j", "1"), 1u);
    EXPECT_EQ(ReadFile(Path), endless + "\nj=1\n");

    std::string binary;
    std::mt19937 random(7);
    for (int i = 0; i < 100000; i++)
        binary += char(random());
    WriteFile(Path, binary);
    Read("A", "k");
    ASSERT_EQ(ProfileWriteString(Profile, "Z", "z", "1"), 1u);
    EXPECT_EQ(Read("Z", "z"), "1");

    std::string huge = "[A]\nk=v\n" + std::string(5 << 20, '\n');
    WriteFile(Path, huge);
    EXPECT_EQ(Read("A", "k"), "DEF") << "over the 4 MiB cap";
    EXPECT_EQ(ProfileWriteString(Profile, "A", "k", "w"), 0u);
    EXPECT_EQ(ReadFile(Path).size(), huge.size()) << "never cut down by a write";
}

// Drops the capabilities that let a process past file modes (root has them)
// from this process: from then on modes count for it as for any user.
// Truth value: they are gone.
static bool DropFileModeCapabilities(void)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~dropped;
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return syscall(SYS_capset, &header, data) == 0;
}

// A profile whose mode lets nobody read or write it: reads give the default,
// writes fail, an open fails, and the file is left as it was. Run in a child
// that has dropped the capabilities that bypass modes, so that it counts as
// root too.
TEST_F(ProfileTest, UnreadableFile)
{
    WriteFile(Path, "[A]\nk=v\n");
    ASSERT_EQ(chmod(Path.c_str(), 0), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        std::string said;
        if (!DropFileModeCapabilities())
            said = "capabilities not dropped";
        else if (open(Path.c_str(), O_RDONLY) >= 0)
            said = "the file still opens";
        else {
            char buffer[64] = "";
            uint32_t n = ProfileReadString(Profile, "A", "k", "DEF", buffer, sizeof buffer);
            said = "read " + std::string(buffer, n);
            said += " write " + std::to_string(ProfileWriteString(Profile, "A", "k", "w"));
            said += " open " + std::to_string(ProfileOpen(1, ProfileDosPath));
        }
        ssize_t written = write(pipeFds[1], said.data(), said.size());
        _exit(written == ssize_t(said.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string said;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, "read DEF write 0 open 0");
    chmod(Path.c_str(), 0644);
    EXPECT_EQ(ReadFile(Path), "[A]\nk=v\n");
}

// ---- Other writers, modes, links ------------------------------------------------------

TEST_F(ProfileTest, ReadsSeeEditsMadeElsewhere)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "aaaa"), 1u);
    EXPECT_EQ(Read("A", "k"), "aaaa");
    // Same size, same second, edited in place: no cache may hide it.
    int fd = open(Path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "bbbb", 4, 6), 4);
    close(fd);
    EXPECT_EQ(Read("A", "k"), "bbbb");
    uint32_t other = ProfileOpen(1, ProfileDosPath);
    ASSERT_EQ(ProfileWriteString(other, "A", "k", "cccc"), 1u);
    EXPECT_EQ(Read("A", "k"), "cccc");
    ProfileClose(other);
    EXPECT_EQ(testsupport::Run({BinPath("helper_profile_writer"), ProfileDosPath, "keys", "A", "k", "1"}), 0);
    EXPECT_EQ(Read("A", "k0"), "value0") << "written by another process";
}

// Holds the lock file of a profile on an open file of its own, as a writer
// in another process does.
struct HeldLock {
    int Fd;
    explicit HeldLock(const std::string &profilePath)
    {
        Fd = open((profilePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(Fd, 0);
        EXPECT_EQ(flock(Fd, LOCK_EX), 0);
    }
    ~HeldLock() { close(Fd); }
};

// A service write waits a bounded time for a lock held elsewhere and then
// leaves the profile as it was; an edit that changes nothing needs no lock
// (and so no file call at all while a snapshot shows the text).
TEST_F(ProfileTest, BoundedWriteLeavesALockedProfileAlone)
{
    ASSERT_EQ(ProfileWriteString(Profile, "E", "Error", "1"), 1u);
    std::string before = ReadFile(Path);
    {
        HeldLock held(Path);
        EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Error", "2", 5), HostErrorTimeout);
        EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Error", nullptr, 0), HostErrorTimeout);
        EXPECT_EQ(ReadFile(Path), before);
        ProfileSnapshotHold(Profile);
        EXPECT_EQ(Read("E", "Error"), "1");
        FaultArm(1, EIO, 1);
        EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Absent", nullptr, 5), HostOk);
        EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Error", "1", 5), HostOk);
        EXPECT_EQ(FaultHits(), 0u) << "no lock file opened or locked";
        FaultDisarm();
        ProfileSnapshotDrop();
        EXPECT_EQ(ReadFile(Path), before);
    }
    EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Error", "2", 5), HostOk);
    EXPECT_EQ(Read("E", "Error"), "2");
    EXPECT_EQ(ProfileWriteStringWithin(Profile, "E", "Error", nullptr, 5), HostOk);
    EXPECT_EQ(Read("E", "Error"), "DEF");
}

// Inside a snapshot every read shows the state of its first read, with no
// file call, until it is dropped; the thread's own write shows in it, and
// that write, made under the lock from the current file, keeps the edit made
// elsewhere meanwhile.
TEST_F(ProfileTest, SnapshotServesOneStateUntilDropped)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "one"), 1u);
    ProfileSnapshotHold(Profile);
    EXPECT_EQ(Read("A", "k"), "one");
    WriteFile(Path, "[A]\nk=two\nother=x\n");
    FaultArm(1, EIO, 1);
    EXPECT_EQ(Read("A", "k"), "one");
    EXPECT_EQ(Read("A", "other"), "DEF");
    EXPECT_EQ(FaultHits(), 0u);
    FaultDisarm();
    ASSERT_EQ(ProfileWriteStringWithin(Profile, "A", "mine", "m", 5), HostOk);
    EXPECT_EQ(Read("A", "mine"), "m");
    EXPECT_EQ(Read("A", "k"), "two");
    ProfileSnapshotDrop();
    WriteFile(Path, "[A]\nk=three\n");
    EXPECT_EQ(Read("A", "k"), "three") << "seen at the next read once dropped";
    uint32_t other = ProfileOpen(1, ProfileDosPath);
    ProfileSnapshotHold(other);
    EXPECT_EQ(Read("A", "k"), "three");
    WriteFile(Path, "[A]\nk=four\n");
    EXPECT_EQ(Read("A", "k"), "four") << "a snapshot of another handle does not hold this one";
    ProfileSnapshotDrop();
    ProfileClose(other);
}

// A profile left alone for a while is read once and then served from the
// handle's copy while stat shows the same file; any edit, in place and of
// the same size, is still seen at the next read.
TEST_F(ProfileTest, SettledProfileIsReadOnceAndEditsAreStillSeen)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "aaaa"), 1u);
    sleep(3);
    EXPECT_EQ(Read("A", "k"), "aaaa");
    // The copy is used: no file call is made (an armed fault would hit it).
    FaultArm(1, EIO, 1);
    EXPECT_EQ(Read("A", "k"), "aaaa");
    EXPECT_EQ(FaultHits(), 0u);
    FaultDisarm();
    int fd = open(Path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "bbbb", 4, 6), 4);
    close(fd);
    EXPECT_EQ(Read("A", "k"), "bbbb");
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "cccc"), 1u);
    EXPECT_EQ(Read("A", "k"), "cccc");
}

TEST_F(ProfileTest, KeepsModeAndWritesThroughLinks)
{
    std::string real = Session.DriveC("real.ini");
    WriteFile(real, "[A]\nk=v\n");
    chmod(real.c_str(), 0600);
    ASSERT_EQ(symlink("real.ini", Path.c_str()), 0);
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "w"), 1u);
    struct stat info;
    ASSERT_EQ(lstat(Path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadFile(real), "[A]\nk=w\n");
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the old mode is kept";
}

// ---- Concurrency and crashes ----------------------------------------------------------

TEST_F(ProfileTest, TwoProcessesKeepEachOthersKeys)
{
    ASSERT_EQ(ProfileWriteString(Profile, "Start", "s", "1"), 1u);
    Child first, second;
    std::string writer = BinPath("helper_profile_writer");
    Spawn(first, {writer, ProfileDosPath, "keys", "Shared", "first", "500"});
    Spawn(second, {writer, ProfileDosPath, "keys", "Shared", "second", "500"});
    EXPECT_EQ(first.Wait(60000), 0) << first.Captured;
    EXPECT_EQ(second.Wait(60000), 0) << second.Captured;
    int missing = 0;
    for (int i = 0; i < 500; i++)
        for (const char *who : {"first", "second"})
            if (Read("Shared", (who + std::to_string(i)).c_str()) != "value" + std::to_string(i))
                missing++;
    EXPECT_EQ(missing, 0) << "keys lost between writers";
    EXPECT_EQ(Read("Start", "s"), "1");
    EXPECT_TRUE(StrayFiles(Session.DriveC()).empty());
}

// Threads of one process exclude each other through the lock file as
// processes do (each write opens the lock afresh), and reads run meanwhile.
TEST_F(ProfileTest, ThreadsKeepEachOthersKeys)
{
    std::vector<std::thread> threads;
    int wrongReads = 0;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 40; i++) {
                std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                ProfileWriteString(Profile, "Threads", key.c_str(), key.c_str());
            }
        });
    }
    threads.emplace_back([this, &wrongReads] {
        char buffer[64];
        for (int i = 0; i < 200; i++) {
            ProfileReadString(Profile, "Threads", "t0_0", "absent", buffer, sizeof buffer);
            if (strcmp(buffer, "absent") != 0 && strcmp(buffer, "t0_0") != 0)
                wrongReads++;
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrongReads, 0);
    for (int t = 0; t < 3; t++)
        for (int i = 0; i < 40; i++) {
            std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(Read("Threads", key.c_str()), key);
        }
}

// A writer killed at random moments leaves the profile either as it was
// before some write or after it, never cut or empty.
TEST_F(ProfileTest, KilledWriterLeavesOldOrNewProfile)
{
    std::string initial = "[Fill]\n";
    for (int i = 0; i < 100; i++)
        initial += "f" + std::to_string(i) + "=" + std::string(60, char('a' + i % 26)) + "\n";
    WriteFile(Path, initial);
    const std::string prefix = initial + "[Run]\nCounter=";

    std::mt19937 random(12345);
    std::set<std::string> seen;
    // The writes the writer has completed, as the profile shows them.
    auto counter = [&]() -> uint32_t {
        std::string text = ReadFile(Path);
        if (text.compare(0, prefix.size(), prefix) != 0)
            return 0;
        return uint32_t(strtoul(text.c_str() + prefix.size(), nullptr, 10));
    };
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        Child writer;
        Spawn(writer, {BinPath("helper_profile_writer"), ProfileDosPath, "loop", "Run", "Counter"});
        ASSERT_TRUE(writer.WaitForOutput("writing", 10000)) << writer.Captured;
        // Killed once it has made a chosen number of writes (counted, so a
        // loaded machine still gets there), then a moment later, mid-write.
        uint32_t target = 1 + uint32_t(random() % 40);
        int64_t end = MonotonicNs() + int64_t(30000) * 1000000;
        while (counter() < target && MonotonicNs() < end)
            usleep(200);
        ASSERT_GE(counter(), target) << "the writer made no progress";
        usleep(useconds_t(random() % 3000));
        Signal(writer, SIGKILL);
        EXPECT_EQ(writer.Wait(), 128 + SIGKILL);

        std::string text = ReadFile(Path);
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << "the filler was damaged";
        uint32_t i = uint32_t(strtoul(text.c_str() + prefix.size(), nullptr, 10));
        ASSERT_GE(i, 1u);
        EXPECT_EQ(text, prefix + ProfileWriterLoopValue(i) + "\n") << "a torn profile";
        seen.insert(text);
    }
    EXPECT_GT(seen.size(), 5u) << "the writer got far enough to be killed mid-way";
    ASSERT_EQ(ProfileWriteString(Profile, "Run", "Counter", "done"), 1u);
    EXPECT_TRUE(StrayFiles(Session.DriveC()).empty()) << "the next write clears a killed writer's temp file";
}

// Every seam call of one write fails in turn (once, then from there on): the
// profile is exactly the old or the new one, a success means the new one, and
// no temp file or descriptor is left.
TEST_F(ProfileTest, FaultAtEveryCallLeavesOldOrNewProfile)
{
    for (bool startMissing : {false, true}) {
        for (uint32_t persistent : {0u, 1u}) {
            SCOPED_TRACE(std::string(startMissing ? "from missing" : "from existing") +
                         (persistent ? ", persistent" : ", once"));
            std::string old = startMissing ? "" : "[VORN2_AlarmSoundsData]\nVolume=70\n[Other]\nx=1\n";
            char expected[256];
            uint32_t n = ProfileTextEdit(old.data(), uint32_t(old.size()), "VORN2_AlarmSoundsError", "Error",
                                         "263", expected, sizeof expected);
            const std::string fresh(expected, n);
            uint32_t call = 1;
            for (; call < 100; call++) {
                SCOPED_TRACE(call);
                unlink(Path.c_str());
                if (!startMissing)
                    WriteFile(Path, old);
                int descriptors = OpenDescriptorCount();
                FaultArm(call, call % 2 ? ENOSPC : EIO, persistent);
                uint32_t written = ProfileWriteString(Profile, "VORN2_AlarmSoundsError", "Error", "263");
                uint32_t hits = FaultHits();
                FaultDisarm();

                bool present = FileExists(Path);
                std::string now = present ? ReadFile(Path) : "";
                if (startMissing && !present) {
                    EXPECT_EQ(written, 0u);
                } else {
                    EXPECT_TRUE(now == old || now == fresh) << "torn: " << now;
                }
                if (written) {
                    EXPECT_EQ(now, fresh);
                }
                EXPECT_EQ(OpenDescriptorCount(), descriptors) << "descriptor leaked";
                EXPECT_TRUE(StrayFiles(Session.DriveC()).empty()) << "temp file left";
                if (hits == 0) {
                    EXPECT_EQ(written, 1u);
                    break;
                }
            }
            EXPECT_GT(call, 6u) << "a write makes several seam calls";
            EXPECT_LT(call, 100u);
        }
    }
}

TEST_F(ProfileTest, ReadFaultGivesTheDefault)
{
    ASSERT_EQ(ProfileWriteString(Profile, "A", "k", "v"), 1u);
    for (uint32_t call = 1; call <= 2; call++) {
        FaultArm(call, EIO, 0);
        EXPECT_EQ(Read("A", "k"), "DEF");
        EXPECT_EQ(FaultHits(), 1u);
        FaultDisarm();
    }
    EXPECT_EQ(Read("A", "k"), "v");
}

} // namespace
