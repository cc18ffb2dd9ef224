// A temp folder that deletes itself, and a guard that makes it the current
// directory for the length of a test (the updater works relative to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& directory);
    ~CurrentDirectory();

private:
    std::filesystem::path previous_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);
// MD5 of a byte string as 32 lower-case hex characters, computed independently of
// the updater's file digest.
std::string md5Hex(const std::string& content);
// SHA-256 of a byte string as 64 lower-case hex characters.
std::string sha256Hex(const std::string& content);
// size bytes that look random and are the same for the same seed.
std::string randomBytes(std::size_t size, std::uint32_t seed);

}  // namespace corvane::test
