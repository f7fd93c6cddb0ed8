// SPDX-License-Identifier: MIT
// An installed TOLV works without its build tree: a product-only build
// (BUILD_TESTING=OFF) installed with DESTDIR to another prefix than the one
// it was configured with, the build tree removed and the installed tree
// moved elsewhere; its `tolv shell` serves, a C program built with its
// tolv.pc and a CMake project using find_package(TOLV) raise alarms, the
// host library has its SONAME and the user units (the build tree's and the
// installed one) verify.
#include "tests/support.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

int Shell(const std::string &command, std::string *output = nullptr)
{
    std::string all = command + " 2>&1";
    FILE *p = popen(all.c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        text.append(buffer, n);
    int status = pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char AlarmProgram[] = R"(#include <tolv/alarm.h>
#include <pthread.h>
#include <stdio.h>

static unsigned ThreadAnswers[4];

static void *Raise(void *arg)
{
    unsigned *answers = (unsigned *)arg;
    for (int i = 0; i < 25; i++)
        *answers += tolv_alarm(TOLV_REQUEST_RELOAD_VOLUME);
    return NULL;
}

int main(void)
{
    unsigned configured = tolv_alarm(999);
    unsigned unconfigured = tolv_alarm(54321);
    pthread_t threads[4];
    for (int i = 0; i < 4; i++)
        pthread_create(&threads[i], NULL, Raise, &ThreadAnswers[i]);
    unsigned total = 0;
    for (int i = 0; i < 4; i++) {
        pthread_join(threads[i], NULL);
        total += ThreadAnswers[i];
    }
    printf("answers %u %u %u\n", configured, unconfigured, total);
    return 0;
}
)";

TEST(Install, InstalledTreeWorksWithoutTheBuildTree)
{
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "the install is built without sanitizers; the default preset runs this test";
#endif
    TestSession session;
    const std::string root = session.Root, build = root + "/build", stage = root + "/stage";
    // Configured for one prefix, installed to another with --prefix: what
    // names paths (the unit, tolv.pc) must follow the second.
    const std::string configured = root + "/configured", installed = root + "/usr", moved = root + "/moved";
    std::string out;
    ASSERT_EQ(Shell("cmake -S '" TOLV_SOURCE_DIR "' -B '" + build +
                    "' -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX='" + configured + "'",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell("cmake --build '" + build + "' -j4", &out), 0) << out;
    // The product alone: no test or benchmark program was built.
    EXPECT_EQ(out.find("test_"), std::string::npos) << out;
    EXPECT_EQ(out.find("bench_"), std::string::npos) << out;
    EXPECT_EQ(out.find("helper_"), std::string::npos) << out;
    const std::string xdg = root + "/xdg";
    mkdir(xdg.c_str(), 0700);
    const std::string verify = "XDG_RUNTIME_DIR='" + xdg + "' systemd-analyze --user verify ";
    const int haveAnalyze = Shell("command -v systemd-analyze") == 0;
    // The build tree's unit starts the build's program and names the
    // build's man page, so it verifies as it is.
    if (haveAnalyze) {
        EXPECT_EQ(Shell(verify + "'" + build + "/tolv.service'", &out), 0) << out;
    }
    ASSERT_EQ(Shell("DESTDIR='" + stage + "' cmake --install '" + build + "' --prefix '" + installed + "'", &out), 0)
        << out;
    ASSERT_EQ(Shell("rm -rf '" + build + "'"), 0);
    EXPECT_FALSE(Exists(stage + configured)) << "nothing lands under the configured prefix";
    // Moved away from where it was installed, which no longer exists: all
    // that follows finds its files from where they are now (the installed
    // place only names the program for the unit, checked last).
    ASSERT_EQ(rename((stage + installed).c_str(), moved.c_str()), 0);
    ASSERT_FALSE(Exists(installed));

    for (const char *file : {"bin/tolv", "lib/libtolvhost.so", "lib/libtolvhost.so.0", "lib/tolv/libTOLV.so",
                             "lib/tolv/libMDM.so", "lib/tolv/libMMIO.so", "lib/tolv/libspeaker_pulse.so",
                             "include/tolv/alarm.h",
                             "lib/pkgconfig/tolv.pc", "lib/cmake/TOLV/TOLVConfig.cmake",
                             "lib/cmake/TOLV/TOLVConfigVersion.cmake", "share/man/man1/tolv.1",
                             "share/bash-completion/completions/tolv", "share/doc/tolv/LICENSE",
                             "share/systemd/user/tolv.service"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(Exists(moved + "/" + file));
    }
    EXPECT_FALSE(Exists(moved + "/lib/libTOLV.so")) << "the modules live in their own directory";
    // Outside /usr and /usr/local the user manager looks under the data
    // dir (~/.local/share/systemd/user for the prefix ~/.local), not lib.
    EXPECT_FALSE(Exists(moved + "/lib/systemd/user/tolv.service"));

    ASSERT_EQ(Shell("readelf -d '" + moved + "/lib/libtolvhost.so'", &out), 0) << out;
    EXPECT_NE(out.find("Library soname: [libtolvhost.so.0]"), std::string::npos) << out;
    // The product's host library has neither the fault seam nor pause
    // points of the tests' builds.
    ASSERT_EQ(Shell("nm -D --defined-only '" + moved + "/lib/libtolvhost.so.0'", &out), 0) << out;
    EXPECT_NE(out.find(" tolv_alarm"), std::string::npos) << out;
    for (const char *seam : {"Fault", "Pause"})
        EXPECT_EQ(out.find(std::string("tolvhost_") + seam), std::string::npos) << seam << " in " << out;
    ASSERT_EQ(Shell("readelf -d '" + moved + "/bin/tolv'", &out), 0);
    EXPECT_NE(out.find("[$ORIGIN/../lib]"), std::string::npos) << out;
    EXPECT_NE(out.find("[libtolvhost.so.0]"), std::string::npos) << out;
    // Every run path of every installed program and library is relative to
    // the file itself: none names a directory of the build or the install.
    for (const char *file : {"bin/tolv", "lib/libtolvhost.so.0", "lib/tolv/libTOLV.so", "lib/tolv/libMDM.so",
                             "lib/tolv/libMMIO.so", "lib/tolv/libspeaker_pulse.so"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(Shell("readelf -d '" + moved + "/" + file + "'", &out), 0) << out;
        for (const char *tag : {"(RUNPATH)", "(RPATH)"})
            for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
                size_t open = out.find('[', at), close = out.find(']', at);
                ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << out;
                std::string paths = out.substr(open + 1, close - open - 1);
                for (size_t start = 0; start <= paths.size();) {
                    size_t colon = paths.find(':', start);
                    std::string path = paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
                    EXPECT_EQ(path.rfind("$ORIGIN", 0), 0u) << "run path " << path << " in\n" << out;
                    if (colon == std::string::npos)
                        break;
                    start = colon + 1;
                }
            }
    }

    // The installed shell finds its modules by itself. Nothing sounds at its
    // start, so the first answers are not the busy service's time-outs.
    unsetenv("TOLV_LIBPATH");
    WriteFile(session.DriveC("VORN.INI"), "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n");
    Child shell;
    Spawn(shell, {moved + "/bin/tolv", "shell"});
    ASSERT_TRUE(shell.WaitForShellReady(30000)) << shell.Captured;
    std::string output;
    EXPECT_EQ(testsupport::Run({moved + "/bin/tolv", "alarm", "999"}, &output), 0) << output;
    EXPECT_NE(output.find("answer 1 (taken care of)"), std::string::npos) << output;
    EXPECT_NE(output.find("from the service"), std::string::npos) << output;

    // A C program built with the installed tolv.pc.
    WriteFile(root + "/app.c", AlarmProgram);
    // tolv.pc holds the standard variables only, for the prefix installed
    // to; a moved tree is found with --define-prefix.
    EXPECT_NE(ReadFile(moved + "/lib/pkgconfig/tolv.pc")
                  .find("\nprefix=" + installed + "\nexec_prefix=${prefix}\nlibdir=${prefix}/lib\n"
                        "includedir=${prefix}/include\n\n"),
              std::string::npos)
        << ReadFile(moved + "/lib/pkgconfig/tolv.pc");
    std::string pkg = "PKG_CONFIG_PATH='" + moved + "/lib/pkgconfig' pkg-config --define-prefix";
    ASSERT_EQ(Shell(pkg + " --cflags --libs tolv", &out), 0) << out;
    // Its prefix is where the tree is now, found from the file's place.
    struct Variable {
        const char *Name;
        std::string Expected;
    };
    for (const Variable &v : {Variable{"prefix", moved}, Variable{"libdir", moved + "/lib"},
                              Variable{"includedir", moved + "/include"}}) {
        SCOPED_TRACE(v.Name);
        ASSERT_EQ(Shell(pkg + " --variable=" + v.Name + " tolv", &out), 0) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        char *real = realpath(out.c_str(), nullptr);
        EXPECT_NE(real, nullptr) << out << " does not exist";
        if (real) {
            EXPECT_EQ(std::string(real), v.Expected) << out;
            free(real);
        }
    }
    ASSERT_EQ(Shell("cc -std=c99 -pedantic -Wall -Werror -o '" + root + "/app' '" + root + "/app.c' $(" + pkg +
                    " --cflags --libs tolv) -pthread -Wl,-rpath,$(" + pkg + " --variable=libdir tolv)",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell("'" + root + "/app'", &out), 0) << out;
    EXPECT_NE(out.find("answers 1 0 100"), std::string::npos)
        << "999 answered 1, an unconfigured code 0, and 100 calls from four threads all 1: " << out;
    // The header is C++ too.
    WriteFile(root + "/app.cpp", "#include <tolv/alarm.h>\nint main() { return tolv_alarm(TOLV_ALARM_NOTE) > 1; }\n");
    EXPECT_EQ(Shell("c++ -std=c++11 -Wall -Werror -fsyntax-only $(" + pkg + " --cflags tolv) '" + root + "/app.cpp'",
                    &out),
              0)
        << out;

    // A CMake project with find_package(TOLV).
    mkdir((root + "/project").c_str(), 0700);
    WriteFile(root + "/project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.16)\nproject(user C)\nfind_package(Threads REQUIRED)\n"
              "find_package(TOLV 0.1 REQUIRED)\nadd_executable(user app.c)\n"
              "target_link_libraries(user PRIVATE TOLV::host Threads::Threads)\n");
    WriteFile(root + "/project/app.c", AlarmProgram);
    ASSERT_EQ(Shell("cmake -S '" + root + "/project' -B '" + root + "/project/build' -DCMAKE_PREFIX_PATH='" + moved +
                    "'",
                    &out),
              0)
        << out;
    ASSERT_EQ(Shell("cmake --build '" + root + "/project/build'", &out), 0) << out;
    ASSERT_EQ(Shell("'" + root + "/project/build/user'", &out), 0) << out;
    EXPECT_NE(out.find("answers 1 0 100"), std::string::npos) << out;

    // The unit names the installed program and passes systemd's check.
    std::string unit = ReadFile(moved + "/share/systemd/user/tolv.service");
    EXPECT_NE(unit.find("ExecStart=" + installed + "/bin/tolv shell\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("RestartPreventExitStatus=3\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WantedBy=graphical-session.target\n"), std::string::npos) << unit;
    // For systemd's check the program must be where the unit says.
    ASSERT_EQ(symlink(moved.c_str(), installed.c_str()), 0);
    if (haveAnalyze) {
        EXPECT_EQ(Shell("MANPATH='" + moved + "/share/man' " + verify + "'" + moved + "/share/systemd/user/tolv.service'",
                        &out),
                  0)
            << out;
    }

    Signal(shell, SIGTERM);
    EXPECT_EQ(shell.Wait(10000), 0) << shell.Captured;
}

} // namespace
