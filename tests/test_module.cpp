// SPDX-License-Identifier: MIT
// The module loader with real processes: shared data seen by two processes,
// init/term once per load/free, a fresh image after all users are gone (also
// after SIGKILL), term routines at exit, the TOLV_LIBPATH search, bad names
// and the failure name.
#include "platform/kernel/module.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testsupport;

namespace {

struct TestModShared {
    uint32_t Magic;
    uint32_t Layout;
    std::atomic<uint32_t> AttachCount;
    std::atomic<uint32_t> Value;
};
enum : uint32_t { TestModMagic = 0x5445534D, TestModInitialValue = 7 };

template <typename T> T Proc(uint32_t module, const char *name)
{
    void *p = nullptr;
    EXPECT_EQ(ModuleQueryProc(module, name, &p), HostOk) << name;
    return reinterpret_cast<T>(p);
}

TestModShared *SharedOf(uint32_t module) { return Proc<TestModShared *(*)(void)>(module, "TestModSharedData")(); }
uint32_t Count(uint32_t module, const char *name) { return Proc<uint32_t (*)(void)>(module, name)(); }

struct ModuleTest : ::testing::Test {
    TestSession Session;
    char FailName[260] = "untouched";
};

TEST_F(ModuleTest, LoadTwiceSharesHandleAndRunsInitAndTermOnce)
{
    uint32_t first = 0, second = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &first), HostOk);
    uint32_t initsAtFirstLoad = Count(first, "TestModInitCalls");
    EXPECT_GE(initsAtFirstLoad, 1u);
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &second), HostOk);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(Count(first, "TestModInitCalls"), initsAtFirstLoad) << "a second load runs no init";
    // The init routine saw the handle the caller got.
    EXPECT_EQ(Count(first, "TestModInitHandle"), first);

    TestModShared *shared = SharedOf(first);
    EXPECT_EQ(shared->Magic, TestModMagic);
    EXPECT_EQ(shared->AttachCount.load(), 1u);

    auto termCalls = Proc<uint32_t (*)(void)>(first, "TestModTermCalls");
    ASSERT_EQ(ModuleFree(first), HostOk);
    EXPECT_EQ(termCalls(), 0u) << "a reference is still held";
    EXPECT_EQ(shared->AttachCount.load(), 1u);
    ASSERT_EQ(ModuleFree(first), HostOk);
    // Gone: the handle is stale now.
    void *p;
    EXPECT_EQ(ModuleQueryProc(first, "TestModInitCalls", &p), HostErrorInvalidHandle);
    EXPECT_EQ(ModuleFree(first), HostErrorInvalidHandle);

    // A load after the last free starts again: init once more, a new handle.
    uint32_t again = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &again), HostOk);
    EXPECT_NE(again, first) << "stale handles must not name the new load";
    // Code stays mapped after the last free (threads of a freed module may
    // still be winding down), so the module's own counter carries on.
    EXPECT_EQ(Count(again, "TestModInitCalls"), initsAtFirstLoad + 1);
    EXPECT_EQ(SharedOf(again)->Value.load(), TestModInitialValue);
    ModuleFree(again);
}

TEST_F(ModuleTest, TwoProcessesShareOneSegmentAndFreshImageAfterSigkill)
{
    Child holder;
    Spawn(holder, {BinPath("helper_module_user"), "hold", "42"});
    ASSERT_TRUE(holder.WaitForOutput("ready", 10000)) << holder.Captured;
    EXPECT_NE(holder.Captured.find("attach=1 value=42"), std::string::npos) << holder.Captured;

    uint32_t module = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostOk);
    TestModShared *shared = SharedOf(module);
    EXPECT_EQ(shared->Value.load(), 42u) << "the other process's write is seen";
    EXPECT_EQ(shared->AttachCount.load(), 2u);
    shared->Value = 43;
    ModuleFree(module);

    // Killed: no term routine runs, its count stays high, but nobody holds
    // the segment, so the next first load starts from the initial image.
    Signal(holder, SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostOk);
    shared = SharedOf(module);
    EXPECT_EQ(shared->Value.load(), TestModInitialValue);
    EXPECT_EQ(shared->AttachCount.load(), 1u);
    ModuleFree(module);
}

TEST_F(ModuleTest, ExitRunsTermOfModulesStillLoaded)
{
    uint32_t module = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostOk);
    TestModShared *shared = SharedOf(module);

    struct Case {
        const char *Name;
        std::vector<std::string> Argv;
        bool Terminate;
    } cases[] = {
        {"return from main", {BinPath("helper_module_user"), "exit"}, false},
        {"exit() from a SIGTERM handler", {BinPath("helper_module_user"), "hold"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Child child;
        Spawn(child, c.Argv);
        ASSERT_TRUE(child.WaitForOutput("ready", 10000)) << child.Captured;
        EXPECT_NE(child.Captured.find("attach=2"), std::string::npos) << child.Captured;
        if (c.Terminate)
            Signal(child, SIGTERM);
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(shared->AttachCount.load(), 1u) << "the child's term routine did not run at exit";
    }
    ModuleFree(module);
}

TEST_F(ModuleTest, SearchPathThenHostDirectory)
{
    // A copy under another name in a directory of its own.
    std::string dir = Session.Root + "/lib";
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(system(("cp " + BinPath("libplainmod.so") + " " + dir + "/libcopymod.so").c_str()), 0);
    // Not a shared object at all.
    WriteFile(dir + "/libjunkmod.so", "not an ELF file\n");

    struct Case {
        const char *Name;
        const char *LibPath;   // null = unset
        const char *Module;
        uint32_t Expected;
    } cases[] = {
        {"found along the path, later component", "/nonexistent::" TOLV_BIN_DIR "/none:DIR", "copymod", HostOk},
        {"not on the path", "/nonexistent", "copymod", HostErrorModuleNotFound},
        {"unset path falls back beside the host library", nullptr, "plainmod", HostOk},
        {"path without it still falls back", "/nonexistent", "plainmod", HostOk},
        {"a file that is not a module", "DIR", "junkmod", HostErrorBadModule},
        {"a record with a wrong magic", nullptr, "badrecord", HostErrorBadModule},
        {"missing everywhere", "DIR", "nosuchmod", HostErrorModuleNotFound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.LibPath) {
            std::string value = c.LibPath;
            size_t at = value.find("DIR");
            if (at != std::string::npos)
                value.replace(at, 3, dir);
            setenv("TOLV_LIBPATH", value.c_str(), 1);
        } else {
            unsetenv("TOLV_LIBPATH");
        }
        uint32_t module = 99;
        snprintf(FailName, sizeof FailName, "untouched");
        EXPECT_EQ(ModuleLoad(FailName, sizeof FailName, c.Module, &module), c.Expected);
        if (c.Expected == HostOk) {
            EXPECT_STREQ(FailName, "");
            auto value = Proc<int (*)(void)>(module, "PlainModValue");
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value(), 41);
            EXPECT_EQ(ModuleFree(module), HostOk);
        } else {
            EXPECT_EQ(module, 0u);
            EXPECT_STREQ(FailName, c.Module);
        }
    }
}

TEST_F(ModuleTest, BadNamesAndFailNameCutToFit)
{
    std::string tooLong(200, 'a');
    struct Case {
        const char *Name;
        std::string Module;
    } cases[] = {
        {"empty", ""},
        {"a path", "../bin/testmod"},
        {"a slash", "a/b"},
        {"dot first", ".hidden"},
        {"space", "test mod"},
        {"too long", tooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        uint32_t module = 99;
        EXPECT_EQ(ModuleLoad(FailName, sizeof FailName, c.Module.c_str(), &module), HostErrorInvalidParameter);
        EXPECT_EQ(module, 0u);
        EXPECT_EQ(std::string(FailName), c.Module.substr(0, sizeof FailName - 1));
    }
    uint32_t module;
    EXPECT_EQ(ModuleLoad(FailName, sizeof FailName, nullptr, &module), HostErrorInvalidParameter);

    // A small buffer receives the name cut, always terminated; size 0 and a
    // null buffer are left alone.
    char small[5] = "xxxx";
    EXPECT_EQ(ModuleLoad(small, sizeof small, "nosuchmodule", &module), HostErrorModuleNotFound);
    EXPECT_STREQ(small, "nosu");
    char none[4] = "abc";
    EXPECT_EQ(ModuleLoad(none, 0, "nosuchmodule", &module), HostErrorModuleNotFound);
    EXPECT_STREQ(none, "abc");
    EXPECT_EQ(ModuleLoad(nullptr, 0, "nosuchmodule", &module), HostErrorModuleNotFound);
}

TEST_F(ModuleTest, QueriesByNameAndAddress)
{
    uint32_t module = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostOk);
    void *proc = nullptr;
    EXPECT_EQ(ModuleQueryProc(module, "NoSuchEntry", &proc), HostErrorProcNotFound);
    EXPECT_EQ(proc, nullptr);
    for (uint32_t bad : {0u, 0xFFFFFFFFu, module + 1, module ^ 0x100u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ModuleQueryProc(bad, "HookTake", &proc), HostErrorInvalidHandle);
        EXPECT_EQ(ModuleFree(bad), HostErrorInvalidHandle);
    }

    ASSERT_EQ(ModuleQueryProc(module, "HookTake", &proc), HostOk);
    uint32_t found = 0;
    char name[64];
    ASSERT_EQ(ModuleQueryByAddress(proc, &found, name, sizeof name), HostOk);
    EXPECT_EQ(found, module);
    EXPECT_STREQ(name, "testmod");
    // Inside the module's data, too.
    EXPECT_EQ(ModuleQueryByAddress(Proc<void *>(module, "HostModuleRecord"), &found, name, 4), HostOk);
    EXPECT_STREQ(name, "tes");
    // Addresses in the test program or on the stack belong to no loaded module.
    int local = 0;
    EXPECT_EQ(ModuleQueryByAddress(&local, &found, name, sizeof name), HostErrorInvalidHandle);
    EXPECT_EQ(ModuleQueryByAddress(reinterpret_cast<void *>(&SharedOf), &found, name, sizeof name),
              HostErrorInvalidHandle);
    EXPECT_EQ(found, 0u);
    ModuleFree(module);
    EXPECT_EQ(ModuleQueryByAddress(proc, &found, name, sizeof name), HostErrorInvalidHandle);
}

TEST_F(ModuleTest, InitRefusalFailsTheLoad)
{
    setenv("TESTMOD_REFUSE", "1", 1);
    uint32_t module = 99;
    EXPECT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostErrorBadModule);
    EXPECT_STREQ(FailName, "testmod");
    unsetenv("TESTMOD_REFUSE");
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &module), HostOk);
    EXPECT_EQ(SharedOf(module)->AttachCount.load(), 1u) << "a refused init must not count";
    ModuleFree(module);
}

TEST_F(ModuleTest, ConcurrentLoadAndFreeKeepCountsExact)
{
    uint32_t keeper = 0;
    ASSERT_EQ(ModuleLoad(FailName, sizeof FailName, "testmod", &keeper), HostOk);
    // The module's counters outlive a free (its code stays mapped), so
    // count from here.
    uint32_t initsBefore = Count(keeper, "TestModInitCalls"), termsBefore = Count(keeper, "TestModTermCalls");
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            char fail[64];
            for (int i = 0; i < 200; i++) {
                uint32_t m = 0;
                if (ModuleLoad(fail, sizeof fail, "testmod", &m) != HostOk || m != keeper || ModuleFree(m) != HostOk)
                    failures++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(Count(keeper, "TestModInitCalls"), initsBefore);
    EXPECT_EQ(Count(keeper, "TestModTermCalls"), termsBefore);
    ModuleFree(keeper);
}

} // namespace
