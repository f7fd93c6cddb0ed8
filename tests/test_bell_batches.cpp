// SPDX-License-Identifier: MIT
// The X bell bridge in this process, under a private Xvfb, with a raise of
// its own in place of the alarm call, counted per call: bells that queue up
// while one alarm is being raised are raised once per code, per burst.
#include "shell/bell_bridge.h"
#include "tests/support.h"
#include "tests/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// What the bridge raised, and a gate that holds its next raise.
std::mutex RaisedLock;
std::condition_variable RaisedChanged;
std::vector<uint32_t> Raised;
bool HoldNext = false, Holding = false;

uint32_t CountingRaise(uint32_t code)
{
    std::unique_lock<std::mutex> lock(RaisedLock);
    Raised.push_back(code);
    RaisedChanged.notify_all();
    if (HoldNext) {
        HoldNext = false;
        Holding = true;
        RaisedChanged.notify_all();
        // As a raise does while the service is busy; released by the test.
        RaisedChanged.wait_for(lock, std::chrono::seconds(20), [] { return !Holding; });
    }
    return 1;
}

bool WaitForRaised(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(RaisedLock);
    return RaisedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Raised.size() >= count; });
}

struct BellBatchTest : ::testing::Test {
    TestSession Session;
    XServer X;
    xcb_connection_t *Client = nullptr;

    void SetUp() override
    {
        if (!XvfbInstalled())
            GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb; scripts/bootstrap installs xvfb)";
        ASSERT_TRUE(StartXServer(X)) << "Xvfb did not name its display: " << X.Process.Captured;
        WriteFile(Session.DriveC("VORN.INI"), "[TOLV_Bells]\nStart=40\n");
        Raised.clear();
        ASSERT_EQ(BellBridgeStartWith(X.Display.c_str(), CountingRaise, nullptr), 1);
        Client = xcb_connect(X.Display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(Client), 0);
        free(xcb_xkb_use_extension_reply(Client, xcb_xkb_use_extension(Client, 1, 0), nullptr));
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(RaisedLock);
            Holding = HoldNext = false;
            RaisedChanged.notify_all();
        }
        BellBridgeStop();
        if (Client)
            xcb_disconnect(Client);
        Signal(X.Process, SIGTERM);
        X.Process.Wait(10000);
    }
    uint32_t Atom(const char *name)
    {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(Client, xcb_intern_atom(Client, 0, uint16_t(strlen(name)), name), nullptr);
        uint32_t atom = r ? r->atom : 0;
        free(r);
        return atom;
    }
    // Rings `count` bells named `name` ("" unnamed) and waits until the
    // server has taken them.
    void Ring(const char *name, int count)
    {
        uint32_t atom = name[0] ? Atom(name) : XCB_NONE;
        for (int i = 0; i < count; i++)
            xcb_xkb_bell(Client, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_BELL_CLASS_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, 0,
                         0, 0, 0, 0, atom, XCB_NONE);
        free(xcb_get_input_focus_reply(Client, xcb_get_input_focus(Client), nullptr));
    }
};

} // namespace

// Each burst: a first bell whose raise is held (the service busy with its
// alarm), then a flood of bells rung meanwhile. Once the held raise returns,
// the flood is raised once per code it holds, and no more: a bell of its
// own name (Start, code 40) rung last shows when everything before it has
// been raised.
TEST_F(BellBatchTest, BellsQueuedDuringOneAlarmAreRaisedOncePerCode)
{
    struct Burst {
        const char *Name;
        std::vector<std::pair<const char *, int>> Flood;   // bell name, how many
        std::vector<uint32_t> Codes;                        // raised after the held one, sorted
    };
    const Burst bursts[] = {
        {"ten unnamed bells", {{"", 10}}, {0}},
        {"three names, many of each", {{"", 10}, {"Info", 5}, {"Question", 3}}, {0, 1, 3}},
        {"one name, then another, then the first again", {{"MajorError", 4}, {"Info", 4}, {"MajorError", 4}}, {1, 2}},
        {"a single bell", {{"Info", 1}}, {1}},
    };
    for (const Burst &burst : bursts) {
        SCOPED_TRACE(burst.Name);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(RaisedLock);
            HoldNext = true;
            before = Raised.size();
        }
        Ring("", 1);
        {
            std::unique_lock<std::mutex> lock(RaisedLock);
            ASSERT_TRUE(RaisedChanged.wait_for(lock, std::chrono::seconds(10), [] { return Holding; }))
                << "the first bell is being raised";
        }
        for (const auto &ring : burst.Flood)
            Ring(ring.first, ring.second);
        {
            std::lock_guard<std::mutex> lock(RaisedLock);
            Holding = false;
            RaisedChanged.notify_all();
        }
        Ring("Start", 1);
        bool marked = false;
        int64_t end = MonotonicNs() + int64_t(10000) * 1000000;
        while (!marked && MonotonicNs() < end) {
            size_t seen;
            {
                std::lock_guard<std::mutex> lock(RaisedLock);
                seen = Raised.size();
            }
            WaitForRaised(seen + 1, 100);
            std::lock_guard<std::mutex> lock(RaisedLock);
            marked = std::find(Raised.begin() + long(before), Raised.end(), 40u) != Raised.end();
        }
        ASSERT_TRUE(marked) << "the marking bell was raised";
        std::vector<uint32_t> flood;
        {
            std::lock_guard<std::mutex> lock(RaisedLock);
            ASSERT_GE(Raised.size(), before + 2);
            EXPECT_EQ(Raised[before], 0u) << "the held bell";
            flood.assign(Raised.begin() + long(before) + 1, Raised.end());
        }
        // The marking bell may have come in the flood's batch or after it.
        flood.erase(std::remove(flood.begin(), flood.end(), 40u), flood.end());
        std::sort(flood.begin(), flood.end());
        EXPECT_EQ(flood, burst.Codes);
    }
}
