// The two digests and the size a manifest gives for a release file, from one
// read of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::tools {

struct FileDigests {
    std::string md5;         // 32 lower-case hexadecimal characters: the hash attribute
    std::string sha256;      // 64 lower-case hexadecimal characters: the sha256 attribute
    std::uint64_t size = 0;  // the bytes both digests cover: the size attribute
};

// Reads the file once and feeds both digests. Throws std::runtime_error naming
// the file when it cannot be opened or read.
FileDigests computeFileDigests(const std::filesystem::path& file);

}  // namespace corvane::tools
