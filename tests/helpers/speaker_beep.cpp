// SPDX-License-Identifier: MIT
// A process that sounds tones on the speaker and exits at once, as a short
// program that raises a tone does: arguments are pairs FREQUENCY-HZ
// DURATION-MS. Prints "done" and each result before it exits.
#include "platform/speaker/speaker.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2)
        printf("beep %s %s %u\n", argv[i], argv[i + 1],
               SpeakerBeep(uint32_t(strtoul(argv[i], nullptr, 10)), uint32_t(strtoul(argv[i + 1], nullptr, 10))));
    printf("done\n");
    return 0;
}
