// The running digest that checks a downloaded body against what it must hash
// to as the body arrives (one pass, on the transfer thread, no second read).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "files/expected_digest.h"

namespace corvane {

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
