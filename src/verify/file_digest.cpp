// The digest chain: HashFilter(MD5) -> HexEncoder(lower case) -> StringSink, fed
// from the file in large sequential reads. Crypto++'s own FileSource reads
// through a stream in small blocks and loses about a third of the hash rate on
// large files; the chain and its output are the same.
#include "verify/file_digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace corvane {
namespace {

constexpr std::size_t ReadBlock = 1u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string computeFileDigest(std::string path) {
    // Allocated per call: a thread_local buffer would be destroyed at thread exit,
    // which MinGW runs after the detached workers have been counted as done.
    std::vector<CryptoPP::byte> buffer(ReadBlock);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw CryptoPP::FileStore::OpenErr(path);
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    std::string result;
    CryptoPP::Weak1::MD5 hash;
    CryptoPP::HashFilter filter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), false, 0, ":", ""),
                                false, -1);
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count > 0) filter.Put(buffer.data(), count);
        if (count < buffer.size()) {
            if (std::ferror(file.get())) throw CryptoPP::FileStore::ReadErr();
            break;
        }
    }
    filter.MessageEnd();
    return result;
}

}  // namespace corvane
