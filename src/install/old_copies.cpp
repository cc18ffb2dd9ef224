/*
 * Opens a bounded set of old files once, in the constructor, and lends them out by index
 * afterwards. The list does not change after that, so only read takes a lock, one per file:
 * readers of different files never wait for each other.
 */
#include "install/old_copies.h"

#include <mutex>

#include "files/manifest_path.h"
#include "platform/platform.h"

namespace corvane {

struct OldCopies::Held {
    std::string key;
    std::uint64_t bytes = 0;
    std::mutex lock;  // one reader at a time: a read is a seek and then reads
    std::FILE* file = nullptr;
    ~Held() {
        if (file != nullptr) std::fclose(file);
    }
};

OldCopies::OldCopies(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // The limit counts files held, not keys tried: of 70 keys with 10 that fail to open, the
        // other 60 are all kept.
        if (held_.size() == MaxHeld) break;
        auto held = std::make_unique<Held>();
        held->key = key;
        // A skipped record is destroyed here with any handle it got, so indices have no gaps and
        // need not match those of keys.
        if (platform::openRegularFileForReading(toLocalPath(key), &held->file) != platform::ReadOpen::opened) continue;
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(held->file);
        if (!stamp) continue;
        held->bytes = stamp->size;
        held_.push_back(std::move(held));
    }
}

OldCopies::~OldCopies() = default;

std::size_t OldCopies::size() const { return held_.size(); }

const std::string& OldCopies::key(std::size_t i) const { return held_[i]->key; }

std::uint64_t OldCopies::bytes(std::size_t i) const { return held_[i]->bytes; }

bool OldCopies::read(std::size_t i, std::uint64_t offset, const std::function<bool(std::FILE*)>& use) {
    Held& held = *held_[i];
    std::lock_guard<std::mutex> guard(held.lock);
    if (!platform::seekFile(held.file, offset)) return false;
    return use(held.file);
}

}  // namespace corvane
