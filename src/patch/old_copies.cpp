/*
 * Opens a limited number of old files up front and keeps them open until destruction, so that
 * their bytes can be read later by index. Reads of one file take turns on its lock, while
 * different files can be read at once.
 */
#include "patch/old_copies.h"

#include <mutex>
#include <optional>
#include <string>

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

namespace corvane {

// Closes its file itself, so a copy given up halfway through the constructor leaks nothing.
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
        if (held_.size() == MaxHeld) break;
        auto held = std::make_unique<Held>();
        held->key = key;
        // Through the install tree's folder handles: never a file a link on
        // the way leads to.
        platform::FolderHandle folder;
        const std::optional<std::string> name = openFolderOf(toLocalPath(key), folder);
        // Skipped keys take no place: if the second of three cannot be opened, index 1 is the
        // third.
        if (!name || folder.openForReading(*name, &held->file) != platform::ReadOpen::opened) continue;
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(held->file);
        if (!stamp) continue;
        held->bytes = stamp->size;
        held_.push_back(std::move(held));
    }
}

// Defined here because destroying held_ needs the complete Held.
OldCopies::~OldCopies() = default;

std::size_t OldCopies::size() const { return held_.size(); }

const std::string& OldCopies::key(std::size_t i) const { return held_[i]->key; }

std::uint64_t OldCopies::bytes(std::size_t i) const { return held_[i]->bytes; }

bool OldCopies::read(std::size_t i, std::uint64_t offset, const std::function<bool(std::FILE*)>& use) {
    Held& held = *held_[i];
    // Stays locked while use runs, so use must not read the same copy again.
    std::lock_guard<std::mutex> guard(held.lock);
    if (!platform::seekFile(held.file, offset)) return false;
    return use(held.file);
}

}  // namespace corvane
