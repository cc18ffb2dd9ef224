// Runs the end-to-end build of the updater in an install folder and describes
// folders for comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane::test {

struct RunResult {
    int exitCode = -1;  // -1: did not end in time (killed)
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
    // The most memory the program held at once, as sampled while it ran (every
    // few milliseconds; growth in its last moments may be missed).
    std::uint64_t peakResidentBytes = 0;
};

// Runs program with the arguments in directory, without a display, and waits
// for it (killing it after timeout). addressSpaceLimit: bytes of address space
// the program may use (RLIMIT_AS), 0 for no limit.
RunResult runProgram(const std::string& program, const std::filesystem::path& directory,
                     std::chrono::seconds timeout = std::chrono::seconds(60),
                     const std::vector<std::string>& extraEnvironment = {},
                     const std::vector<std::string>& arguments = {}, std::uint64_t addressSpaceLimit = 0);

// Relative path -> content of every regular file under root.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// A manifest listing the given files (path -> content) with their digests.
std::string manifestFor(const std::map<std::string, std::string>& files);

// Escapes text for XML character data and attribute values.
std::string xmlEscape(const std::string& text);

}  // namespace corvane::test
