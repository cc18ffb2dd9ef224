// A digest a manifest entry names (its body's MD5 and SHA-256, its chunk
// index's), held as its bytes: a release of 100,000 files holds several per
// entry while it is verified and downloaded, and as text each took a heap
// block of its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace corvane {

// Reads text of exactly 2 * size hex digits (either case) into bytes; false,
// and bytes untouched, for anything else.
bool readHexDigest(const char* text, std::size_t length, unsigned char* bytes, std::size_t size);
// Lower-case hex of the bytes.
std::string hexOfDigest(const unsigned char* bytes, std::size_t size);

// Reads and gives the text normalisedHexDigest does: lower-case hex of the
// digest's length, or empty when the manifest's text was not that.
template <std::size_t Size>
class ListedDigest {
public:
    ListedDigest() = default;
    ListedDigest(const std::string& text) : ListedDigest(text.data(), text.size()) {}
    ListedDigest(const char* text) : ListedDigest(text, std::char_traits<char>::length(text)) {}
    ListedDigest(const char* text, std::size_t length) : present_(readHexDigest(text, length, bytes_.data(), Size)) {}

    bool empty() const { return !present_; }
    std::string hex() const { return present_ ? hexOfDigest(bytes_.data(), Size) : std::string(); }
    operator std::string() const { return hex(); }

    friend bool operator==(const ListedDigest& a, const ListedDigest& b) {
        return a.present_ == b.present_ && a.bytes_ == b.bytes_;
    }
    friend bool operator!=(const ListedDigest& a, const ListedDigest& b) { return !(a == b); }
    friend bool operator==(const ListedDigest& a, const std::string& b) { return a.hex() == b; }
    friend bool operator!=(const ListedDigest& a, const std::string& b) { return !(a == b); }
    friend bool operator==(const std::string& a, const ListedDigest& b) { return b == a; }
    friend bool operator!=(const std::string& a, const ListedDigest& b) { return !(b == a); }

private:
    std::array<unsigned char, Size> bytes_{};
    bool present_ = false;
};

using ListedMd5 = ListedDigest<16>;
using ListedSha256 = ListedDigest<32>;

}  // namespace corvane
