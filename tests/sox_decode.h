// SPDX-License-Identifier: MIT
// Test support: an independent decode of a sound file by sox, whose decoders
// share no code with libsndfile's, to hold the file-I/O library's frames
// against. Interleaved signed 16-bit samples, no dither, no rate change.
#pragma once
#include "tests/support.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// sox's path, "" when it is not installed.
inline std::string SoxProgram()
{
    const char *path = getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/bin:/bin";
    size_t at = 0;
    while (at < dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/sox";
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

struct SoxSound {
    bool Ok = false;
    std::string Error;
    std::vector<int16_t> Samples;
};

// Decodes `path` (of sox type `type`, or by its name when empty) to 16 bits.
// The scratch file goes beside `scratchDir`.
inline SoxSound DecodeWithSox(const std::string &path, const std::string &scratchDir, const std::string &type = "")
{
    SoxSound s;
    std::string sox = SoxProgram(), raw = scratchDir + "/sox-decoded.raw";
    if (sox.empty()) {
        s.Error = "sox is not installed";
        return s;
    }
    std::vector<std::string> argv = {sox, "-D", "-V1"};
    if (!type.empty())
        argv.insert(argv.end(), {"-t", type});
    argv.insert(argv.end(), {path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw});
    std::string output;
    if (Run(argv, &output) != 0) {
        s.Error = "sox failed: " + output;
        return s;
    }
    std::string bytes = ReadFile(raw);
    unlink(raw.c_str());
    s.Samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < s.Samples.size(); i++)
        s.Samples[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    s.Ok = true;
    return s;
}

// The largest difference between two runs of samples of one length, or -1
// when the lengths differ.
inline int WorstDifference(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    if (a.size() != b.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int d = std::abs(int(a[i]) - int(b[i]));
        if (d > worst)
            worst = d;
    }
    return worst;
}

inline int Peak(const std::vector<int16_t> &s)
{
    int peak = 0;
    for (int16_t v : s)
        peak = std::max(peak, std::abs(int(v)));
    return peak;
}

} // namespace testsupport
