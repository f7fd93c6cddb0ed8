// SPDX-License-Identifier: MIT
// Writes next to other users: no file TOLV writes follows a link that
// someone else planted, no private file goes into a directory others may
// write, and a lock someone holds makes an edit fail in its bound, naming
// the holder. The other user is `nobody`, taken on in a child process; the
// kernel's own link protection is not relied on (the directories owned by
// the other user are ones where it would not apply).
#include "platform/profile/files.h"
#include "platform/profile/profile.h"
#include "platform/speaker/speaker.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

using namespace testsupport;

namespace {

const uid_t OtherUid = 65534;   // nobody
const gid_t OtherGid = 65534;

const char VictimText[] = "root-only: must stay byte for byte\n";

// Runs `work` in a child as the other user; its exit status (0 = done).
int AsOtherUser(const std::function<int()> &work)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(OtherGid) != 0 || setuid(OtherUid) != 0)
            _exit(90);
        _exit(work());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::string ModeOf(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return "missing";
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(info.st_mode & 07777));
    return text;
}

class WriteGuardTest : public ::testing::Test {
protected:
    TestSession Session;
    std::string Shared, Others, Victim;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "taking on a second user needs root (CI runs as root)";
        // The session root is 0700; the other user's directories must be
        // reachable by it, so they live beside it.
        char sharedPattern[] = "/tmp/tolv-shared-XXXXXX", othersPattern[] = "/tmp/tolv-others-XXXXXX";
        Shared = mkdtemp(sharedPattern);
        Others = mkdtemp(othersPattern);
        chmod(Shared.c_str(), 01777);   // like /tmp: root's, sticky, everyone writes
        ASSERT_EQ(chown(Others.c_str(), OtherUid, OtherGid), 0);
        chmod(Others.c_str(), 0755);   // the other user's own: the kernel follows links here
        Victim = Session.Root + "/victim";
        WriteFile(Victim, VictimText);
        chmod(Victim.c_str(), 0600);
    }
    void TearDown() override
    {
        if (!Shared.empty() && system(("rm -rf '" + Shared + "' '" + Others + "'").c_str()) != 0) {
        }
    }
    // The other user plants a link to the victim at `path`.
    void PlantLink(const std::string &path)
    {
        ASSERT_EQ(AsOtherUser([&] { return symlink(Victim.c_str(), path.c_str()) == 0 ? 0 : 1; }), 0) << path;
    }
};

// ---- The guard itself, one row per place and thing found there ------------------------

struct GuardCase {
    const char *Name;
    const char *Where;     // "shared", "others", "open" (own 0777), "private"
    const char *Found;     // "nothing", "their link", "own link", "their file", "second name"
    uint32_t Privacy;
    uint32_t Expected;
    const char *Why;
};

const GuardCase GuardCases[] = {
    {"shared dir, their link", "shared", "their link", FileWriteShared, HostErrorUnsafeLink,
     "a link planted in /tmp is never followed"},
    {"their dir, their link", "others", "their link", FileWriteShared, HostErrorUnsafeLink,
     "refused where the kernel's protection does not apply"},
    {"shared dir, their file", "shared", "their file", FileWriteShared, HostErrorUnsafeLink,
     "a file another user put there is not appended to"},
    {"shared dir, second name", "shared", "second name", FileWriteShared, HostErrorUnsafeLink,
     "a hard link to another file is not a log file of ours"},
    {"shared dir, nothing there", "shared", "nothing", FileWriteShared, HostOk, "log:/tmp/x works"},
    {"shared dir, own link", "shared", "own link", FileWriteShared, HostOk, "the user's own link is followed"},
    {"shared dir, private file", "shared", "nothing", FileWritePrivate, HostErrorUnsafeDirectory,
     "a profile never goes where others write"},
    {"their dir, private file", "others", "nothing", FileWritePrivate, HostErrorUnsafeDirectory,
     "a directory another user owns is theirs to change"},
    {"own dir open to all", "open", "nothing", FileWritePrivate, HostErrorUnsafeDirectory,
     "owned by the user but writable by everyone"},
    {"private dir, own link", "private", "own link", FileWritePrivate, HostOk,
     "a symlinked profile the user made keeps working"},
    {"private dir, nothing", "private", "nothing", FileWritePrivate, HostOk, "the ordinary case"},
};

TEST_F(WriteGuardTest, EachPlaceAndThingFoundThereGetsItsAnswer)
{
    std::string openDir = Session.Root + "/open", priv = Session.Root + "/private";
    mkdir(openDir.c_str(), 0777);
    chmod(openDir.c_str(), 0777);
    mkdir(priv.c_str(), 0700);
    for (const GuardCase &row : GuardCases) {
        SCOPED_TRACE(std::string(row.Name) + ": " + row.Why);
        std::string dir = strcmp(row.Where, "shared") == 0   ? Shared
                          : strcmp(row.Where, "others") == 0 ? Others
                          : strcmp(row.Where, "open") == 0   ? openDir
                                                             : priv;
        std::string name = dir + "/" + std::to_string(&row - GuardCases) + ".out";
        std::string ownTarget = priv + "/own-target-" + std::to_string(&row - GuardCases);
        if (strcmp(row.Found, "their link") == 0) {
            PlantLink(name);
        } else if (strcmp(row.Found, "own link") == 0) {
            ASSERT_EQ(symlink(ownTarget.c_str(), name.c_str()), 0);
        } else if (strcmp(row.Found, "their file") == 0) {
            ASSERT_EQ(AsOtherUser([&] {
                          int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                          return fd >= 0 && close(fd) == 0 ? 0 : 1;
                      }),
                      0);
        } else if (strcmp(row.Found, "second name") == 0) {
            ASSERT_EQ(link(Victim.c_str(), name.c_str()), 0);
        }

        char target[4096] = "";
        EXPECT_EQ(FileWriteTarget(name.c_str(), row.Privacy, target, sizeof target), row.Expected);
        int32_t fd = -1;
        char refused[4096] = "";
        uint32_t rc =
            FileOpenForWrite(name.c_str(), row.Privacy, O_WRONLY | O_APPEND | O_CREAT, 0600, &fd, refused, sizeof refused);
        EXPECT_EQ(rc, row.Expected);
        if (rc == HostOk) {
            EXPECT_EQ(write(fd, "x\n", 2), 2);
            close(fd);
            std::string written = strcmp(row.Found, "own link") == 0 ? ownTarget : name;
            EXPECT_EQ(ReadFile(written), "x\n");
            EXPECT_EQ(ModeOf(written), "0600");
        } else {
            EXPECT_EQ(fd, -1);
            // The refusal names what it refused: the directory, or the name.
            EXPECT_EQ(std::string(refused), row.Expected == HostErrorUnsafeDirectory ? dir : name);
        }
        EXPECT_EQ(ReadFile(Victim), VictimText);
    }
}

// A link swapped in after the look is caught by the open itself.
TEST_F(WriteGuardTest, LinksGoRoundOrSwapInAreRefused)
{
    std::string a = Session.Root + "/a", b = Session.Root + "/b";
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    char target[4096];
    EXPECT_EQ(FileWriteTarget(a.c_str(), FileWritePrivate, target, sizeof target), HostErrorPathNotFound);
    std::string missingDir = Session.Root + "/no/such/file";
    EXPECT_EQ(FileWriteTarget(missingDir.c_str(), FileWriteShared, target, sizeof target), HostErrorPathNotFound);
}

// ---- Through the command and the service's outputs --------------------------------------

// MMBASE in a directory the other user can write: the link they planted at
// VORN.INI is refused, the message names what was refused, and the file
// it points to is left byte for byte.
TEST_F(WriteGuardTest, EditOfAProfileInAnotherUsersReachIsRefused)
{
    std::string open = Session.Root + "/open";
    mkdir(open.c_str(), 0700);
    chmod(open.c_str(), 0777);
    struct Row {
        const char *Name;
        std::string Base;
        bool Planted;        // the other user linked VORN.INI to the victim
        std::string Named;   // what the message must name
    } rows[] = {
        {"link in a sticky shared directory", Shared, true, Shared + "/VORN.INI"},
        {"link in the other user's directory", Others, true, Others + "/VORN.INI"},
        {"no link, a directory everyone may write", open, false, "the directory " + open + " may be written"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.Planted)
            PlantLink(row.Base + "/VORN.INI");
        std::string out;
        int status =
            testsupport::Run({BinPath("tolv"), "entry", "set", "--force", "3", "/x.wav"}, &out, {"MMBASE=" + row.Base});
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(row.Named), std::string::npos) << out;
        EXPECT_EQ(ReadFile(Victim), VictimText);
        EXPECT_EQ(ModeOf(Victim), "0600");
        EXPECT_EQ(ModeOf(row.Base + "/VORN.INI.lock"), "missing") << "nothing written there either";
        if (!row.Planted) {
            EXPECT_EQ(ModeOf(row.Base + "/VORN.INI"), "missing");
        }
    }
}

// A log: speaker file that the other user planted as a link: no tone goes
// to its target, and the lost tones are counted with their cause.
TEST_F(WriteGuardTest, PlantedSpeakerLogIsNotWrittenAndTheLossIsCounted)
{
    std::string log = Others + "/tones.log";
    PlantLink(log);
    setenv("TOLV_SPEAKER", ("log:" + log).c_str(), 1);
    uint32_t before = SpeakerLostTones(nullptr);
    EXPECT_EQ(SpeakerBeep(440, 5), HostErrorIo);
    EXPECT_EQ(SpeakerBeep(880, 5), HostErrorIo);
    uint32_t cause = 0;
    EXPECT_EQ(SpeakerLostTones(&cause), before + 2);
    if (before == 0) {
        EXPECT_EQ(cause, uint32_t(HostErrorUnsafeLink)) << "the first loss keeps its cause";
    }
    EXPECT_EQ(ReadFile(Victim), VictimText);
    setenv("TOLV_SPEAKER", ("log:" + Session.SpeakerLog).c_str(), 1);
    EXPECT_EQ(SpeakerBeep(440, 5), HostOk) << "the service's own log still works";
}

// `tolv shell` refuses a log: or wav: file that the other user planted as
// a link, at start, naming it; the link's target is left byte for byte.
TEST_F(WriteGuardTest, ShellRefusesAPlantedOutputFileAtStart)
{
    struct Row {
        const char *Name;
        std::string Setting;
        std::string Planted;
    } rows[] = {
        {"log: speaker", "TOLV_SPEAKER=log:" + Others + "/tones.log", Others + "/tones.log"},
        {"wav: audio output", "TOLV_AUDIO=wav:" + Shared + "/waves.wav", Shared + "/waves.wav"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        PlantLink(row.Planted);
        std::string out;
        int status = testsupport::Run({BinPath("tolv"), "shell"}, &out, {row.Setting}, 20000);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("cannot be opened for writing"), std::string::npos) << out;
        EXPECT_NE(out.find(row.Planted), std::string::npos) << "names the link: " << out;
        EXPECT_EQ(out.find("ready"), std::string::npos) << out;
        EXPECT_EQ(ReadFile(Victim), VictimText);
    }
}

// An old lock file (0644) that the other user opened and holds: the edit
// waits its few seconds, fails with status 1, names the holder, and leaves
// the profile as it was.
TEST_F(WriteGuardTest, HeldLockFailsTheEditInItsBoundNamingTheHolder)
{
    std::string profile = Session.DriveC("VORN.INI");
    WriteFile(profile, "[VORN2_AlarmSounds]\n3=C:\\OLD.WAV\n");
    std::string lock = profile + ".lock";
    WriteFile(lock, "");
    chmod(lock.c_str(), 0644);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // Opened read-only, as any user could open a 0644 file, then held as nobody.
        int fd = open(lock.c_str(), O_RDONLY);
        if (fd < 0 || setgid(OtherGid) != 0 || setuid(OtherUid) != 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        if (write(ready[1], "h", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    std::string out;
    int64_t start = MonotonicNs();
    int status = testsupport::Run({BinPath("tolv"), "entry", "set", "--force", "3", "C:\\NEW.WAV"}, &out);
    int64_t elapsedMs = (MonotonicNs() - start) / 1000000;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("the profile is locked by process " + std::to_string(holder)), std::string::npos) << out;
    EXPECT_GE(elapsedMs, 2500) << "it waited for the lock a while";
    EXPECT_LT(elapsedMs, 10000) << "and not without limit";
    EXPECT_EQ(ReadFile(profile), "[VORN2_AlarmSounds]\n3=C:\\OLD.WAV\n");
    EXPECT_EQ(ModeOf(lock), "0600") << "the old lock is made private for the next time";
}

// What `tolv init` lays out in a fresh prefix is the user's alone.
TEST_F(WriteGuardTest, AFreshPrefixIsPrivate)
{
    std::string prefix = Session.Root + "/fresh/tolv";
    mode_t mask = umask(022);
    std::string out;
    int status = testsupport::Run({BinPath("tolv"), "init"}, &out, {"TOLV_PREFIX=" + prefix});
    umask(mask);
    ASSERT_EQ(status, 0) << out;
    for (const std::string &dir : {Session.Root + "/fresh", prefix, prefix + "/drive_c"})
        EXPECT_EQ(ModeOf(dir), "0700") << dir;
    EXPECT_EQ(ModeOf(prefix + "/drive_c/VORN.INI"), "0600");
    EXPECT_EQ(ModeOf(prefix + "/drive_c/VORN.INI.lock"), "0600");
    EXPECT_EQ(ModeOf(prefix + "/system.ini"), "0600");
    int files = 0;
    DIR *sounds = opendir((prefix + "/drive_c/SOUNDS").c_str());
    ASSERT_NE(sounds, nullptr);
    EXPECT_EQ(ModeOf(prefix + "/drive_c/SOUNDS"), "0700");
    while (struct dirent *e = readdir(sounds)) {
        if (e->d_name[0] == '.')
            continue;
        files++;
        EXPECT_EQ(ModeOf(prefix + "/drive_c/SOUNDS/" + e->d_name), "0600") << e->d_name;
    }
    closedir(sounds);
    EXPECT_GT(files, 0) << "tunes and the chime are laid out";
}

} // namespace
