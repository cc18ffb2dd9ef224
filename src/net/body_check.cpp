/*
 * Hashes a body incrementally and compares the digests as hex text at the end. The hash state
 * exists only for a checkable body and only until finishAndMatch; without it, update does nothing
 * and finishAndMatch returns true, so the first call's verdict is the one to keep.
 */
#include "net/body_check.h"

// Must precede md5.h, which otherwise warns about a weak algorithm.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <optional>

namespace corvane {
namespace {

template <typename Hash>
std::string hexOf(Hash& hash) {
    static const char digits[] = "0123456789abcdef";
    CryptoPP::byte raw[Hash::DIGESTSIZE];
    hash.Final(raw);
    std::string text;
    text.reserve(2 * sizeof raw);
    for (CryptoPP::byte b : raw) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

}  // namespace

struct BodyDigest::Hashes {
    CryptoPP::Weak1::MD5 md5;
    std::optional<CryptoPP::SHA256> sha256;
};

// Keeps a reference, so expected must outlive this object.
BodyDigest::BodyDigest(const ExpectedDigest& expected) : expected_(expected) {
    if (!expected.checkable()) return;
    hashes_ = std::make_unique<Hashes>();
    if (!expected.sha256.empty()) hashes_->sha256.emplace();
}

BodyDigest::~BodyDigest() = default;

void BodyDigest::update(const char* data, std::size_t size) {
    if (!hashes_) return;
    const auto* bytes = reinterpret_cast<const CryptoPP::byte*>(data);
    hashes_->md5.Update(bytes, size);
    if (hashes_->sha256) hashes_->sha256->Update(bytes, size);
}

bool BodyDigest::finishAndMatch() {
    if (!hashes_) return true;
    md5_ = hexOf(hashes_->md5);
    // Compared as text: the expected digest must be lower-case too, as hexOf writes it.
    const bool md5Matches = md5_ == expected_.md5;
    const bool sha256Matches = !hashes_->sha256 || hexOf(*hashes_->sha256) == expected_.sha256;
    hashes_.reset();
    if (!md5Matches || !sha256Matches) md5_.clear();
    return md5Matches && sha256Matches;
}

}  // namespace corvane
