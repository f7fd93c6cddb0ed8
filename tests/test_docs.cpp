// SPDX-License-Identifier: MIT
// What the help, the man page and the bash completion say is so: every
// command of `tolv --help` has its own usage (`tolv help CMD` too), a man
// page entry and a completion; the completion offers what each place takes
// (codes where a code goes, theme names for Theme, theme: ids, --help);
// the man page carries the build's version; and `tolv bell` edits
// [TOLV_Bells] as the bridge reads it, refusing what it cannot use.
#include "tests/service_fixture.h"

#include <fstream>
#include <regex>
#include <set>

namespace {

std::string Output(const std::vector<std::string> &argv, int *status = nullptr)
{
    std::string out;
    int rc = testsupport::Run(argv, &out);
    if (status)
        *status = rc;
    return out;
}

std::string SourceFile(const std::string &relative)
{
    std::ifstream f(std::string(TOLV_SOURCE_DIR) + "/" + relative);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The commands `tolv --help` lists: the first word of its lines "  NAME ...".
std::set<std::string> HelpCommands()
{
    std::set<std::string> names;
    std::istringstream lines(Output({BinPath("tolv"), "--help"}));
    std::regex command("^  ([a-z]+) ");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, command))
            names.insert(m[1]);
    return names;
}

TEST(Docs, EveryCommandHasItsUsageManEntryAndCompletion)
{
    std::set<std::string> commands = HelpCommands();
    // Written down by hand: the commands the program has.
    for (const char *c : {"shell", "alarm", "demo", "init", "doctor", "entry", "setting", "error", "bell", "system",
                          "tune"}) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(commands.count(c));
    }
    std::string man = SourceFile("data/tolv.1.in"), completion = SourceFile("data/tolv.bash-completion");
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(completion, listed, std::regex("local commands=\"([^\"]*)\"")));
    for (const std::string &c : commands) {
        SCOPED_TRACE(c);
        int status = -1;
        std::string usage = Output({BinPath("tolv"), c, "--help"}, &status);
        EXPECT_EQ(status, 0) << usage;
        EXPECT_EQ(usage.rfind("usage: tolv " + c, 0), 0u) << usage;
        EXPECT_EQ(Output({BinPath("tolv"), "help", c}), usage) << "tolv help " << c;
        EXPECT_TRUE(man.find("\n.TP\n.B " + c + "\n") != std::string::npos ||
                    man.find("\n.TP\n.BR " + c + " ") != std::string::npos)
            << "no entry for " << c << " among the man page's commands";
        EXPECT_NE((" " + listed[1].str() + " ").find(" " + c + " "), std::string::npos) << listed[1];
    }
}

TEST(Docs, ManPageCarriesTheBuildsVersion)
{
    std::string cmake = SourceFile("CMakeLists.txt");
    std::smatch version;
    ASSERT_TRUE(std::regex_search(cmake, version, std::regex("project\\(TOLV VERSION ([0-9.]+)")));
    std::string built = ReadFile(std::string(TOLV_BIN_DIR) + "/../generated/tolv.1");
    EXPECT_NE(built.find(".TH TOLV 1 \"2026\" \"TOLV " + version[1].str() + "\""), std::string::npos)
        << built.substr(0, 200);
    EXPECT_EQ(SourceFile("data/tolv.1.in").find("TOLV 0."), std::string::npos) << "the version is written once";
    EXPECT_EQ(Output({BinPath("tolv"), "--version"}), "tolv " + version[1].str() + "\n");
}

// The completion, run by bash with bash-completion as a shell would.
TEST(Docs, CompletionOffersWhatEachPlaceTakes)
{
    if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed (scripts/bootstrap-tests installs it)";
    TestSession session;
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSounds]\n4=C:\\A.WAV\n17=C:\\B.WAV\n");
    const std::string data = session.Root + "/data";
    ASSERT_EQ(system(("mkdir -p '" + data + "/sounds/mytheme/stereo'").c_str()), 0);
    WriteFile(data + "/sounds/mytheme/index.theme", "[Sound Theme]\nName=Mine\nDirectories=stereo\n");
    WriteFile(data + "/sounds/mytheme/stereo/door-bell.oga", "x");
    const std::string script = session.Root + "/complete.sh";
    WriteFile(script, std::string(". /usr/share/bash-completion/bash_completion\n. '") + TOLV_SOURCE_DIR +
                          "/data/tolv.bash-completion'\n"
                          "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"$*\"; "
                          "COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _tolv; printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    struct Row {
        std::vector<std::string> Words;
        std::vector<std::string> Offers, Never;
    } rows[] = {
        {{"tolv", "entry", "set", "--force", ""}, {"4", "17"}, {"--force"}},
        {{"tolv", "entry", "set", ""}, {"--force", "4", "17"}, {}},
        {{"tolv", "entry", "show", ""}, {"4", "17"}, {}},
        {{"tolv", "entry", "remove", "1"}, {"17"}, {"4"}},
        {{"tolv", "entry", "set", "4", "theme:door"}, {"theme:door-bell"}, {}},
        {{"tolv", "setting", "set", "Theme", ""}, {"desktop", "mytheme"}, {"TRUE", "FALSE"}},
        {{"tolv", "setting", "set", "EnableSounds", ""}, {"TRUE", "FALSE"}, {}},
        {{"tolv", "alarm", "reload:1"}, {"reload:1", "reload:10", "reload:12"}, {"reload:13"}},
        {{"tolv", "doctor", "--"}, {"--reload", "--help"}, {}},
        {{"tolv", "shell", "--"}, {"--help"}, {}},
        {{"tolv", "bell", ""}, {"list", "set", "remove", "--help"}, {}},
        {{"tolv", ""}, {"bell", "help", "doctor"}, {}},
    };
    for (const Row &row : rows) {
        std::string line;
        for (const std::string &w : row.Words)
            line += w + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> argv = {"/bin/bash", script};
        argv.insert(argv.end(), row.Words.begin(), row.Words.end());
        std::string out;
        testsupport::Run(argv, &out,
                         {"PATH=" + std::string(TOLV_BIN_DIR) + ":/usr/bin:/bin", "XDG_DATA_HOME=" + data,
                          "XDG_DATA_DIRS=" + session.Root + "/none"});
        std::set<std::string> offered;
        std::istringstream words(out);
        for (std::string w; std::getline(words, w);)
            offered.insert(w);
        for (const std::string &w : row.Offers)
            EXPECT_TRUE(offered.count(w)) << w << " not offered: " << out;
        for (const std::string &w : row.Never)
            EXPECT_FALSE(offered.count(w)) << w << " offered: " << out;
    }
}

// `tolv bell` writes [TOLV_Bells] as the bridge reads it, and a refused
// edit leaves the profile byte for byte.
TEST(Docs, BellCommandEditsTheBellNames)
{
    TestSession session;
    const std::string profile = "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n";
    WriteFile(session.DriveC("VORN.INI"), profile);
    struct Row {
        std::vector<std::string> Args;
        int Status;
        std::string Profile;   // afterwards; "" = unchanged
    } rows[] = {
        {{"set", "TerminalBell", "note"}, 0, profile + "[TOLV_Bells]\nTerminalBell=1\n"},
        {{"set", "None", "4000000000"}, 0, profile + "[TOLV_Bells]\nTerminalBell=1\nNone=4000000000\n"},
        {{"set", "Info", "999"}, 2, ""},
        {{"set", "Info", "1012"}, 2, ""},
        {{"set", "Info", "4294967296"}, 2, ""},
        {{"set", "a=b", "3"}, 2, ""},
        {{"set", "[x", "3"}, 2, ""},
        {{"set", "Info"}, 2, ""},
        {{"remove", "TerminalBell"}, 0, profile + "[TOLV_Bells]\nNone=4000000000\n"},
        {{"remove", "Absent"}, 0, ""},
    };
    std::string before = ReadFile(session.DriveC("VORN.INI"));
    for (const Row &row : rows) {
        std::string line;
        for (const std::string &w : row.Args)
            line += w + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> argv = {BinPath("tolv"), "bell"};
        argv.insert(argv.end(), row.Args.begin(), row.Args.end());
        std::string out;
        EXPECT_EQ(testsupport::Run(argv, &out), row.Status) << out;
        std::string after = ReadFile(session.DriveC("VORN.INI"));
        EXPECT_EQ(after, row.Profile.empty() ? before : row.Profile);
        before = after;
    }
    std::string listed = Output({BinPath("tolv"), "bell", "list"});
    EXPECT_NE(listed.find("None"), std::string::npos) << listed;
    EXPECT_NE(listed.find("4000000000"), std::string::npos) << listed;
}

} // namespace
