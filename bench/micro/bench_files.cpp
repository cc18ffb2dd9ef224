/*
 * Generates pseudo-random files under one data root and hands them out through function-local
 * statics, so the work runs on the first call in a process and later calls get the same object. A
 * marker beside the data decides whether files already on disk are kept. It is written only after
 * the last file, so a build that stops halfway is not recorded as done.
 */
#include "bench_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "verify/file_digest.h"

namespace corvane::bench {
namespace fs = std::filesystem;
namespace {

fs::path dataRoot() {
    const char* base = std::getenv("BENCH_DATA");
    // An empty BENCH_DATA counts as unset; otherwise the root would be a relative "micro" that
    // moves with the current directory.
    return fs::path(base && *base ? base : "/tmp/corvane-bench") / "micro";
}

// Random content, so that nothing on the way can shortcut the bytes.
void writeRandomFile(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The block is refilled in full even for a short last chunk: a 4096-byte file draws 131,072
    // words and writes the first 512.
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) word = random();
        const std::uint64_t chunk = std::min<std::uint64_t>(left, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
        left -= chunk;
    }
    // Write errors stick to the stream, so this one check after flushing covers the whole loop.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The marker names what the folder holds; a folder without a matching one is
// made again from scratch.
bool isReady(const fs::path& marker, const std::string& what) {
    std::ifstream in(marker);
    std::string line;
    // A missing marker fails getline and so reads as not ready.
    return std::getline(in, line) && line == what;
}

void markReady(const fs::path& marker, const std::string& what) { std::ofstream(marker) << what << "\n"; }

FileSet makeFileSet(const std::string& name, int count, std::uint64_t size, int perFolder) {
    FileSet set;
    set.root = dataRoot() / name;
    const fs::path marker = dataRoot() / (name + ".ready");
    const std::string what = std::to_string(count) + " x " + std::to_string(size);
    for (int i = 0; i < count; ++i) {
        // Two folder levels: 20 top folders, then as many as the count needs.
        char relative[64];
        // With perFolder 50, file 12345 becomes d05/e12/f12345.bin: 12345 % 20 is 5, and 12345 /
        // 20 / 50 is 12.
        std::snprintf(relative, sizeof relative, "d%02d/e%02d/f%05d.bin", i % 20, i / 20 / perFolder, i);
        set.entries.push_back({relative, {}});
    }
    if (!isReady(marker, what)) {
        fs::remove_all(set.root);
        // The seed depends only on count and size, so a rebuilt set gets the same bytes again.
        std::mt19937_64 random(count * 7919 + size);
        for (const auto& entry : set.entries) {
            fs::create_directories((set.root / entry.path).parent_path());
            writeRandomFile(set.root / entry.path, size, random);
        }
        markReady(marker, what);
    }
    // Digesting every file once also warms the page cache.
    for (auto& entry : set.entries) entry.digest = computeFileDigest((set.root / entry.path).string());
    set.bytes = static_cast<std::uint64_t>(count) * size;
    return set;
}

}  // namespace

const FileSet& smallFiles() {
    static const FileSet set = makeFileSet("small", 20000, 4096, 50);
    return set;
}

const FileSet& mixedFiles() {
    static const FileSet set = makeFileSet("mixed", 2000, 256 * 1024, 20);
    return set;
}

const fs::path& largeFile() {
    static const fs::path path = [] {
        const fs::path file = dataRoot() / "large.bin";
        const fs::path marker = dataRoot() / "large.ready";
        const std::string what = std::to_string(LargeFileSize);
        if (!isReady(marker, what)) {
            fs::create_directories(dataRoot());
            std::mt19937_64 random(42);
            writeRandomFile(file, LargeFileSize, random);
            markReady(marker, what);
        }
        // Runs even when the file was already there, because a kept file may not be in the page
        // cache.
        readWhole(file);
        return file;
    }();
    return path;
}

void readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {}
    ::close(fd);
}

}  // namespace corvane::bench
