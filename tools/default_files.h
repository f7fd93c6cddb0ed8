// SPDX-License-Identifier: MIT
// The project's own sound files, compiled into the tolv program so a first
// run can lay out the default prefix anywhere.
#pragma once
#include <cstdint>

struct DefaultFile {
    const char *Name;            // file name, e.g. "startup.$$A"; null ends the table
    const unsigned char *Bytes;
    uint32_t SizeBytes;
};

extern const DefaultFile DefaultFiles[];
