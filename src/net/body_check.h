// What a downloaded body must hash to before it may be installed, and the
// running digest that checks it as the body arrives (one pass, on the transfer
// thread, no second read).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace corvane {

// The digests a body must match, in lower-case hex. An empty md5 means the
// manifest's digest text is not an MD5 in hex (absent, empty, another length or
// other characters): such a body cannot be checked and is installed as it
// comes. sha256 is checked as well when present.
struct ExpectedDigest {
    std::string md5;
    std::string sha256;

    bool checkable() const { return !md5.empty(); }

    // From the manifest's texts: each kept, lower-cased, only when it is hex of
    // its digest's length (32 for MD5, 64 for SHA-256), otherwise left empty.
    static ExpectedDigest fromManifest(const std::string& md5Text, const std::string& sha256Text);
};

// Lower-case hex of text when it is exactly `length` hex digits, else "".
std::string normalisedHexDigest(const std::string& text, std::size_t length);

// Hashes a body piece by piece as it arrives. Does nothing for a body that
// cannot be checked.
class BodyDigest {
public:
    explicit BodyDigest(const ExpectedDigest& expected);
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    void update(const char* data, std::size_t size);
    // After the last piece: true when the body matches every expected digest
    // (always true for a body that cannot be checked). The MD5 of the body,
    // lower-case hex, is then md5() (empty when nothing was checked).
    bool finishAndMatch();
    const std::string& md5() const { return md5_; }

private:
    struct Hashes;
    const ExpectedDigest& expected_;
    std::unique_ptr<Hashes> hashes_;
    std::string md5_;
};

}  // namespace corvane
