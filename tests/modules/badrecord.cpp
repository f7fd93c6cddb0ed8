// SPDX-License-Identifier: MIT
// A module whose record carries the wrong magic: the loader must refuse it
// rather than trust its fields.
#include "platform/kernel/module.h"

extern "C" __attribute__((visibility("default"))) const ModuleRecord HostModuleRecord = {
    0x12345678, ModuleRecordVersion, nullptr, nullptr, nullptr, 0,
};

extern "C" __attribute__((visibility("default"))) int BadRecordEntry(void) { return 1; }
