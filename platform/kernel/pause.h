// SPDX-License-Identifier: MIT
// Pause points: named places in the concurrent code (between a test and the
// claim it guards, between two writes another process reads) where a test
// can hold a process or thread and let it go again, so that an interleaving
// that a scheduler produces only rarely is produced every time.
//
// Only builds with the tests have them; elsewhere PausePoint does nothing.
// With TOLV_TEST_PAUSE="NAME[,NAME...]@DIR", a thread that reaches a listed
// point, while DIR/arrive is a FIFO the test reads:
//   1. makes the FIFO DIR/NAME.TID.go and holds it open,
//   2. writes "NAME PID TID\n" to DIR/arrive,
//   3. waits for one byte on its go FIFO (at most a minute), and goes on.
// Without a reader on DIR/arrive, or with any step failing, it goes on at
// once: a pause point never hangs a process that no test watches.
#pragma once
#include "platform/kernel/host.h"

#if TOLV_PAUSE_POINTS
HOST_API void PausePoint(const char *name) HOST_SYMBOL(PausePoint);
#else
// The product has none: not even a call is left.
inline void PausePoint(const char *) {}
#endif
