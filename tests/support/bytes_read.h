// Bytes this process has had from read() and its kind so far, every thread's
// (ended ones too): how a test tells that a file was not read, whether or not
// the bytes came from the disk (a sparse file's holes never do).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::test {

// Nothing without the kernel's accounting (/proc/self/io).
inline std::optional<std::uint64_t> bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

}  // namespace corvane::test
