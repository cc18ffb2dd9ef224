// The old files of a run's stale entries, held open so that a patch may take
// the chunks its own old file lacks from them: a pack that a release renamed,
// split or merged keeps its bytes under another name.
//
// Opened before the first file of the run is installed, and read only through
// these handles: an entry installed meanwhile renames its new file over the
// name, and the handle still reads the old bytes (on Windows the handle shares
// deletion, so the installer moves the old file aside as it does for a file
// in use, and the system frees it when the last handle closes). Whatever is
// read is only a candidate: the patch checks every chunk taken from here
// against its hash before it uses it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

class OldCopies {
public:
    // Opens the old regular file of each key (DownloadSet form), at most
    // MaxHeld of them; a key whose file cannot be opened is left out. Never
    // throws (apart from allocation).
    explicit OldCopies(const std::vector<std::string>& keys);
    ~OldCopies();
    OldCopies(const OldCopies&) = delete;
    OldCopies& operator=(const OldCopies&) = delete;

    // Open handles cost a descriptor each; a release of more large stale
    // files than this lends chunks from the first ones only.
    static constexpr std::size_t MaxHeld = 64;

    std::size_t size() const;
    const std::string& key(std::size_t i) const;
    std::uint64_t bytes(std::size_t i) const;  // the size the file had when opened

    // Runs use with the i-th file positioned at offset, while no other thread
    // uses that file. False when the seek fails; else what use returns.
    // Exceptions of use propagate.
    bool read(std::size_t i, std::uint64_t offset, const std::function<bool(std::FILE*)>& use);

private:
    struct Held;
    std::vector<std::unique_ptr<Held>> held_;
};

}  // namespace corvane
