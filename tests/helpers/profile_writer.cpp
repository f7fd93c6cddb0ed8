// SPDX-License-Identifier: MIT
// A process that writes a profile, for the profile store's tests.
//   helper_profile_writer PATH keys APP PREFIX COUNT
//     writes COUNT keys PREFIX<i> = value<i> under APP; exit 0 when every
//     write reported success, 1 otherwise.
//   helper_profile_writer PATH loop APP KEY
//     writes KEY under APP with ProfileWriterLoopValue(1), (2), ... until
//     killed; prints "writing" once the first write is done.
#include "platform/profile/profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/helpers/profile_writer_value.h"

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    uint32_t profile = ProfileOpen(1, argv[1]);
    if (profile == 0)
        return 3;
    std::string mode = argv[2];
    if (mode == "keys" && argc == 6) {
        int count = atoi(argv[5]);
        int failures = 0;
        for (int i = 0; i < count; i++) {
            std::string key = std::string(argv[4]) + std::to_string(i);
            std::string value = "value" + std::to_string(i);
            if (!ProfileWriteString(profile, argv[3], key.c_str(), value.c_str()))
                failures++;
        }
        return failures == 0 ? 0 : 1;
    }
    if (mode == "loop" && argc == 5) {
        for (uint32_t i = 1;; i++) {
            std::string value = ProfileWriterLoopValue(i);
            ProfileWriteString(profile, argv[3], argv[4], value.c_str());
            if (i == 1) {
                printf("writing\n");
                fflush(stdout);
            }
        }
    }
    return 2;
}
