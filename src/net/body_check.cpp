#include "net/body_check.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"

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

// A body this long hands its SHA-256 to a thread of its own: below it a thread
// would cost more than the hash.
constexpr std::uint64_t SideHashAfterBytes = 4u << 20;
// Pieces go over in blocks of this size, and at most this much waits: the
// transfer thread waits for the hash rather than hold more of the body.
constexpr std::size_t SideBlockBytes = 256u << 10;
constexpr std::size_t SideQueueLimit = 1u << 20;

}  // namespace

// Feeds one hash on a thread of its own, in order; the hash is the caller's and
// is not touched by the caller again until finish() has returned.
class BodyDigest::SideHash {
public:
    explicit SideHash(CryptoPP::SHA256& hash) : hash_(hash), worker_([this] { run(); }) {}
    ~SideHash() { finish(); }

    void add(const CryptoPP::byte* data, std::size_t size) {
        block_.insert(block_.end(), data, data + size);
        if (block_.size() < SideBlockBytes) return;
        hand(std::move(block_));
        block_.clear();
        block_.reserve(2 * SideBlockBytes);
    }

    // The rest goes over; returns once the hash has taken every byte.
    void finish() {
        if (!worker_.joinable()) return;
        if (!block_.empty()) hand(std::move(block_));
        block_.clear();
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        work_.notify_one();
        worker_.join();
    }

private:
    void hand(std::vector<CryptoPP::byte> block) {
        std::unique_lock<std::mutex> guard(lock_);
        room_.wait(guard, [&] { return queued_ < SideQueueLimit; });
        queued_ += block.size();
        blocks_.push_back(std::move(block));
        guard.unlock();
        work_.notify_one();
    }

    void run() {
        for (;;) {
            std::vector<CryptoPP::byte> block;
            {
                std::unique_lock<std::mutex> guard(lock_);
                work_.wait(guard, [&] { return !blocks_.empty() || done_; });
                if (blocks_.empty()) return;
                block = std::move(blocks_.front());
                blocks_.pop_front();
                queued_ -= block.size();
            }
            room_.notify_one();
            hash_.Update(block.data(), block.size());
        }
    }

    CryptoPP::SHA256& hash_;
    std::vector<CryptoPP::byte> block_;  // the caller's side: gathered before it goes over
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::vector<CryptoPP::byte>> blocks_;
    std::size_t queued_ = 0;
    bool done_ = false;
    std::thread worker_;  // last: starts once everything above is made
};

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
            side_ = std::make_unique<SideHash>(*hashes_->sha256);
        } catch (...) {
            // No thread (or no memory): the hash goes on here.
        }
    }
    if (side_) {
        side_->add(bytes, size);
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
