/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target, which keeps the rename within one directory. The temporary file object owns both
 * descriptor and name, so an exception at any step cleans up through its destructor. The order
 * matters: write, set mode, flush, close, rename, and only then mark as renamed.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::tools {
namespace {

std::string temporaryPrefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

std::system_error lastError(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

// The descriptor and the name of the temporary file; both go away unless the
// file was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : name_((target.parent_path() / (temporaryPrefix(target) + "XXXXXX")).string()) {
        // mkstemp overwrites the six X's in name_ itself, so name_ afterwards holds the real file
        // name.
        descriptor_ = mkstemp(name_.data());
        if (descriptor_ < 0) throw lastError("cannot create a temporary file beside " + target.string());
    }
    ~TemporaryFile() {
        if (descriptor_ >= 0) close(descriptor_);
        if (!renamed_) unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int descriptor() const { return descriptor_; }
    const std::string& name() const { return name_; }
    void closeFile() {
        // Cleared before close, so that the destructor does not close the descriptor again if this
        // throws.
        int descriptor = descriptor_;
        descriptor_ = -1;
        if (close(descriptor) != 0) throw lastError("cannot close " + name_);
    }
    void markRenamed() { renamed_ = true; }

private:
    std::string name_;
    int descriptor_ = -1;
    bool renamed_ = false;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, const std::string& content) {
    TemporaryFile file(target.has_parent_path() ? target : std::filesystem::path(".") / target);
    // write may take fewer bytes than asked, so each round continues after those written; empty
    // content skips the loop.
    for (std::size_t written = 0; written < content.size();) {
        ssize_t n = write(file.descriptor(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastError("cannot write " + file.name());
        written += static_cast<std::size_t>(n);
    }
    // The umask can only be read by setting it, so it is put back at once; with 022 the mode
    // becomes 0644.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.descriptor(), 0666 & ~mask) != 0) throw lastError("cannot set the permissions of " + file.name());
    if (fsync(file.descriptor()) != 0) throw lastError("cannot flush " + file.name());
    file.closeFile();
    if (rename(file.name().c_str(), target.c_str()) != 0)
        throw lastError("cannot rename " + file.name() + " to " + target.string());
    file.markRenamed();
}

bool isTemporaryNameOf(const std::string& fileName, const std::filesystem::path& target) {
    const std::string prefix = temporaryPrefix(target);
    // Six is the length of the part mkstemp fills in: for "a.txt", ".a.txt.tmp-Ab12Cd" matches.
    return fileName.size() == prefix.size() + 6 && fileName.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace corvane::tools
