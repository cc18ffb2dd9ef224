// Folders of generated files for the micro benchmarks, made once and reused
// between runs (under $BENCH_DATA, by default /tmp/corvane-bench/micro).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/file_entry.h"

namespace corvane::bench {

struct FileSet {
    std::filesystem::path root;
    std::vector<FileEntry> entries;  // paths relative to root, with their digests
    std::uint64_t bytes = 0;
};

// count files of size bytes each, spread over nested folders, with their
// digests, read once so that the page cache is warm. Throws
// std::filesystem::filesystem_error or std::runtime_error when the files cannot
// be written.
const FileSet& smallFiles();  // 20,000 files of 4 KiB
const FileSet& mixedFiles();  // 2,000 files of 256 KiB

// One file of 256 MiB, cache warm. Same errors as above.
const std::filesystem::path& largeFile();
inline constexpr std::uint64_t LargeFileSize = 256ull << 20;

// Reads the whole file once (page cache warm-up). Throws std::runtime_error
// when it cannot be opened.
void readWhole(const std::filesystem::path& path);

}  // namespace corvane::bench
