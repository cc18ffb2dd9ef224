#include "net/body_check.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <atomic>
#include <optional>
#include <utility>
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

// A body this long hands its hashes to threads of their own: below it a
// thread would cost more than the hash.
constexpr std::uint64_t SideHashAfterBytes = 4u << 20;
// Pieces go over in blocks of this size, and at most this much waits: the
// transfer thread waits for the hashes rather than hold more of the body.
constexpr std::size_t SideBlockBytes = 256u << 10;
constexpr std::size_t SideQueueLimit = 1u << 20;

// The cores the large bodies being hashed keep busy: for each, its feeding
// thread and its hash threads. A body's MD5 leaves the feeding thread only
// while its thread fits in the cores left: on a machine the bodies already
// fill (two cores, two transfer threads and their SHA-256 threads) a third
// thread per body would only add switches between them.
std::atomic<unsigned> busyCores{0};

bool claimCores(unsigned count, unsigned limit) {
    unsigned busy = busyCores.load(std::memory_order_relaxed);
    do {
        if (busy + count > limit) return false;
    } while (!busyCores.compare_exchange_weak(busy, busy + count, std::memory_order_relaxed));
    return true;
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

BodyDigest::~BodyDigest() {
    side_.reset();
    busyCores.fetch_sub(claimed_, std::memory_order_relaxed);
}

void BodyDigest::update(const char* data, std::size_t size) {
    if (!hashes_) return;
    const auto* bytes = reinterpret_cast<const CryptoPP::byte*>(data);
    if (side_) {
        if (!md5Aside_) hashes_->md5.Update(bytes, size);
        side_->put(bytes, size);
        return;
    }
    hashes_->md5.Update(bytes, size);
    if (hashes_->sha256) hashes_->sha256->Update(bytes, size);
    fed_ += size;
    static const unsigned cores = platform::usableCoreCount();
    if (fed_ > SideHashAfterBytes && cores >= 2 && !triedSide_) {
        triedSide_ = true;
        handOver(cores);
    }
}

void BodyDigest::handOver(unsigned cores) {
    const unsigned sha256Threads = hashes_->sha256 ? 1 : 0;
    // The MD5 is the slower hash by far (one core hashes about 0.8 GB a
    // second with it): on a thread of its own it no longer adds to the
    // feeding thread's reads and writes, and the body arrives at the speed of
    // the MD5 alone. Both hash threads read one copy.
    const bool md5Aside = claimCores(2 + sha256Threads, cores);
    if (!md5Aside && sha256Threads == 0) return;
    const unsigned claim = md5Aside ? 2 + sha256Threads : 2;
    if (!md5Aside) busyCores.fetch_add(claim, std::memory_order_relaxed);
    try {
        std::vector<SideFeed::Work> works;
        if (md5Aside) {
            CryptoPP::Weak1::MD5& md5 = hashes_->md5;
            works.emplace_back([&md5](const std::uint8_t* piece, std::size_t length) { md5.Update(piece, length); });
        }
        if (hashes_->sha256) {
            CryptoPP::SHA256& sha256 = *hashes_->sha256;
            works.emplace_back(
                [&sha256](const std::uint8_t* piece, std::size_t length) { sha256.Update(piece, length); });
        }
        side_ = std::make_unique<SideFeed>(std::move(works), SideBlockBytes, SideQueueLimit);
        md5Aside_ = md5Aside;
        claimed_ = claim;
    } catch (...) {
        // No thread (or no memory): the hashes go on here.
        busyCores.fetch_sub(claim, std::memory_order_relaxed);
    }
}

bool BodyDigest::finishAndMatch() {
    if (!hashes_) return true;
    if (side_) side_->finish();
    side_.reset();
    busyCores.fetch_sub(std::exchange(claimed_, 0u), std::memory_order_relaxed);
    md5_ = hexOf(hashes_->md5);
    const bool md5Matches = md5_ == expected_.md5;
    const bool sha256Matches = !hashes_->sha256 || hexOf(*hashes_->sha256) == expected_.sha256;
    hashes_.reset();
    if (!md5Matches || !sha256Matches) md5_.clear();
    return md5Matches && sha256Matches;
}

}  // namespace corvane
