// The running digest that checks a downloaded body against what it must hash
// to as the body arrives (one pass, no second read): on the thread that feeds
// it, with the SHA-256 of a large body on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files/expected_digest.h"

namespace corvane {

class SideFeed;

// Hashes a body piece by piece as it arrives. Does nothing for a body that
// cannot be checked. Past the first few MiB of a body, on a machine of two
// cores or more, its SHA-256 goes on on a thread the digest starts and joins,
// and so does its MD5 while the machine has cores to spare for it: a transfer
// thread then only reads and writes the body, and a large file arrives at the
// speed of its MD5 alone.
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
    void handOver(unsigned cores);
    const ExpectedDigest& expected_;
    std::unique_ptr<Hashes> hashes_;
    std::unique_ptr<SideFeed> side_;  // the hashes on threads of their own; null before (or without) the switch
    std::uint64_t fed_ = 0;           // body bytes hashed here so far
    bool triedSide_ = false;          // the switch was tried (once: a failed one is not tried again)
    bool md5Aside_ = false;           // the MD5 is on a thread of the side feed too
    unsigned claimed_ = 0;            // cores counted busy for this body while its side feed runs
    std::string md5_;
};

}  // namespace corvane
