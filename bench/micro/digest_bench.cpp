// The file digest in MB/s, warm cache: on one 256 MiB file and on 256 KiB files,
// beside two references that split its time into reading and hashing: MD5 over
// a buffer already in memory, and MD5 over plain 1 MiB read() calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "bench_files.h"
#include "verify/file_digest.h"

namespace corvane::bench {
namespace {

void BM_FileDigest_256MiB(benchmark::State& state) {
    const std::string path = largeFile().string();
    for (auto _ : state) benchmark::DoNotOptimize(computeFileDigest(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeFileSize));
}
BENCHMARK(BM_FileDigest_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_FileDigest_256KiB(benchmark::State& state) {
    const FileSet& files = mixedFiles();
    std::vector<std::string> paths;
    for (const auto& entry : files.entries) paths.push_back((files.root / entry.path).string());
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(computeFileDigest(paths[next]));
        next = (next + 1) % paths.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (files.bytes / paths.size())));
}
BENCHMARK(BM_FileDigest_256KiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// What the hash alone costs: the upper bound for any way of reading.
void BM_Md5InMemory(benchmark::State& state) {
    std::vector<CryptoPP::byte> buffer(16 << 20, 0x5a);
    CryptoPP::byte digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    for (auto _ : state) {
        CryptoPP::Weak1::MD5 hash;
        hash.Update(buffer.data(), buffer.size());
        hash.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_Md5InMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Large sequential reads into one buffer, hashed as they arrive.
void BM_Md5Over1MiBReads_256MiB(benchmark::State& state) {
    const std::string path = largeFile().string();
    std::vector<CryptoPP::byte> buffer(1 << 20);
    CryptoPP::byte digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        CryptoPP::Weak1::MD5 hash;
        ssize_t got;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
            hash.Update(buffer.data(), static_cast<size_t>(got));
        hash.Final(digest);
        ::close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeFileSize));
}
BENCHMARK(BM_Md5Over1MiBReads_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Reading alone, from the page cache.
void BM_ReadOnly1MiB_256MiB(benchmark::State& state) {
    const std::string path = largeFile().string();
    for (auto _ : state) readWhole(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeFileSize));
}
BENCHMARK(BM_ReadOnly1MiB_256MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
}  // namespace corvane::bench
