#include "net/body_check.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <optional>
#include <vector>

#include "files/listed_digest.h"
#include "files/side_feed.h"
#include "platform/platform.h"

namespace corvane {
namespace {

template <typename Hash>
std::string hexOf(Hash& hash) {
    CryptoPP::byte raw[Hash::DIGESTSIZE];
    hash.Final(raw);
    return hexOfDigest(raw, sizeof raw);
}

// A body this long hands its SHA-256 to a thread of its own: below it a thread
// would cost more than the hash.
constexpr std::uint64_t SideHashAfterBytes = 4u << 20;
// Pieces go over in blocks of this size, and at most this much waits: the
// transfer thread waits for the hash rather than hold more of the body.
constexpr std::size_t SideBlockBytes = 256u << 10;
constexpr std::size_t SideQueueLimit = 1u << 20;

}  // namespace

struct BodyDigest::Hashes {
    CryptoPP::Weak1::MD5 md5;
    std::optional<CryptoPP::SHA256> sha256;
};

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
    fed_ += size;
    if (!hashes_->sha256) return;
    static const bool spareCore = platform::usableCoreCount() >= 2;
    if (!side_ && fed_ > SideHashAfterBytes && spareCore) {
        try {
            CryptoPP::SHA256& hash = *hashes_->sha256;
            side_ = std::make_unique<SideFeed>(
                [&hash](const std::uint8_t* piece, std::size_t length) { hash.Update(piece, length); }, SideBlockBytes,
                SideQueueLimit);
        } catch (...) {
            // No thread (or no memory): the hash goes on here.
        }
    }
    if (side_) {
        side_->put(bytes, size);
    } else {
        hashes_->sha256->Update(bytes, size);
    }
}

bool BodyDigest::finishAndMatch() {
    if (!hashes_) return true;
    if (side_) side_->finish();
    side_.reset();
    md5_ = hexOf(hashes_->md5);
    const bool md5Matches = md5_ == expected_.md5;
    const bool sha256Matches = !hashes_->sha256 || hexOf(*hashes_->sha256) == expected_.sha256;
    hashes_.reset();
    if (!md5Matches || !sha256Matches) md5_.clear();
    return md5Matches && sha256Matches;
}

}  // namespace corvane
