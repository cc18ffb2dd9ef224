/*
 * Gives the tests throwaway folders, whole-file reads and writes, digests and repeatable random
 * data. The two classes do their work in constructor and destructor: a failed setup throws, a
 * failed cleanup is ignored. The file helpers use binary mode, so the bytes a test hashes in
 * memory are the bytes on disk.
 */
#include "temp_dir.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
// Must stand before md5.h, which otherwise warns at compile time that MD5 is weak.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvane::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

CurrentDirectory::CurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
}

// Declare the guard after the TempDir it enters: it is then destroyed first and leaves the folder
// before that is deleted.
CurrentDirectory::~CurrentDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

void writeFile(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string md5Hex(const std::string& content) {
    CryptoPP::Weak1::MD5 hash;
    std::string digest;
    // The true pumps all input inside the constructor, so digest is complete on the next line.
    // Each filter owns the one attached to it.
    CryptoPP::StringSource source(
        content, true,
        new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

std::string sha256Hex(const std::string& content) {
    CryptoPP::SHA256 hash;
    std::string digest;
    CryptoPP::StringSource source(
        content, true,
        new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

}  // namespace corvane::test
