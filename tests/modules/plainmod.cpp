// SPDX-License-Identifier: MIT
// A module without a module record: the loader loads it, runs nothing and
// maps nothing for it.
extern "C" __attribute__((visibility("default"))) int PlainModValue(void) { return 41; }
