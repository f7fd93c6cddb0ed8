// SPDX-License-Identifier: MIT
// A private X server for a test: Xvfb picks a free display itself
// (-displayfd), listens on no TCP port and is stopped by its process id.
#pragma once
#include "tests/support.h"

#include <string>

namespace testsupport {

struct XServer {
    Child Process;
    std::string Display;   // ":N", empty until it answers
};

// Truth value: Xvfb is installed (the tests that need it skip without).
inline bool XvfbInstalled() { return access("/usr/bin/Xvfb", X_OK) == 0; }

// Starts Xvfb (with `options` such as "-extension RECORD") and waits until
// it names its display. Its chatter on standard error (keymap warnings) is
// dropped.
inline bool StartXServer(XServer &x, const std::string &options = "", int timeoutMs = 20000)
{
    Spawn(x.Process,
          {"/bin/sh", "-c", "exec /usr/bin/Xvfb -displayfd 1 -nolisten tcp -noreset " + options + " 2>/dev/null"}, {},
          false);
    if (!x.Process.WaitForOutput("\n", timeoutMs))
        return false;
    x.Display = ":" + x.Process.Captured.substr(0, x.Process.Captured.find('\n'));
    return x.Display.size() > 1;
}

} // namespace testsupport
