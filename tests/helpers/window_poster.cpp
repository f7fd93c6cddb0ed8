// SPDX-License-Identifier: MIT
// Posts to a window of another process.
//   window_poster WINDOW COUNT [quit]   posts COUNT messages 0x1000+i with
//   parameters (i, pid), then the quit message when asked; prints
//   "posted OK FAILED".
#include "platform/window/window.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    uint32_t window = uint32_t(strtoul(argv[1], nullptr, 0));
    uint32_t count = uint32_t(strtoul(argv[2], nullptr, 0));
    uint32_t ok = 0, failed = 0;
    for (uint32_t i = 0; i < count; i++)
        (WindowPostMessage(window, MessageUser + i, i, uint32_t(getpid())) ? ok : failed)++;
    if (argc > 3)
        (WindowPostMessage(window, MessageQuit, 0, 0) ? ok : failed)++;
    printf("posted %u %u\n", ok, failed);
    return 0;
}
