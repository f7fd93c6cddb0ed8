// SPDX-License-Identifier: MIT
// The value that helper_profile_writer's loop writes in its i-th write, shared
// with the test that checks the profile after killing it: the number, '#',
// and a run of 'x' whose length changes with i, so that a torn write shows.
#pragma once
#include <cstdint>
#include <string>

inline std::string ProfileWriterLoopValue(uint32_t i)
{
    return std::to_string(i) + "#" + std::string(300 + (i * 37) % 1500, 'x');
}
