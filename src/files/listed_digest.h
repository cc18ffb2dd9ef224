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
// Whether text holds no upper-case letter.
bool isLowerCaseHex(const char* text, std::size_t length);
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
    ListedDigest(const char* text, std::size_t length)
        : form_(!readHexDigest(text, length, bytes_.data(), Size) ? Form::none
                : isLowerCaseHex(text, length)                    ? Form::lowerCase
                                                                  : Form::otherCase) {}

    bool empty() const { return form_ == Form::none; }
    std::string hex() const { return empty() ? std::string() : hexOfDigest(bytes_.data(), Size); }
    operator std::string() const { return hex(); }

    // Whether a file whose digest text (lower-case hex) is digestText is the
    // one listed: the manifest's text must be that very text, byte for byte,
    // so a digest listed in upper case matches no file (and checks a body
    // all the same).
    bool isDigestText(const std::string& digestText) const {
        const ListedDigest found(digestText);
        return form_ == Form::lowerCase && found.form_ == Form::lowerCase && bytes_ == found.bytes_;
    }

    friend bool operator==(const ListedDigest& a, const ListedDigest& b) {
        return a.empty() == b.empty() && a.bytes_ == b.bytes_;
    }
    friend bool operator!=(const ListedDigest& a, const ListedDigest& b) { return !(a == b); }
    friend bool operator==(const ListedDigest& a, const std::string& b) { return a.hex() == b; }
    friend bool operator!=(const ListedDigest& a, const std::string& b) { return !(a == b); }
    friend bool operator==(const std::string& a, const ListedDigest& b) { return b == a; }
    friend bool operator!=(const std::string& a, const ListedDigest& b) { return !(b == a); }

private:
    enum class Form : unsigned char { none, lowerCase, otherCase };

    std::array<unsigned char, Size> bytes_{};
    Form form_ = Form::none;
};

using ListedMd5 = ListedDigest<16>;
using ListedSha256 = ListedDigest<32>;

}  // namespace corvane
