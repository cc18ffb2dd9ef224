#include "files/whole_file.h"

#include <memory>

#include "files/install_folder.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

namespace corvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One read of the whole: the verification record is read on every launch.
std::optional<std::string> readWhole(std::FILE* opened, std::size_t maxBytes) {
    const FilePtr file(opened);
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::nullopt;
    const long size = std::ftell(file.get());
    if (size < 0 || static_cast<unsigned long>(size) > maxBytes || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(size), '\0');
    if (std::fread(content.data(), 1, content.size(), file.get()) != content.size()) return std::nullopt;
    return content;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& localPath, std::size_t maxBytes) {
    std::FILE* opened = nullptr;
    if (platform::openRegularFileForReading(localPath, &opened) != platform::ReadOpen::opened) return std::nullopt;
    return readWhole(opened, maxBytes);
}

std::optional<std::string> readOwnWholeFile(const std::string& localPath, std::size_t maxBytes) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(localPath, folder);
    if (!name) return std::nullopt;
    std::FILE* opened = folder.openOwnFile(*name);
    if (opened == nullptr) return std::nullopt;
    return readWhole(opened, maxBytes);
}

bool writeWholeFile(const std::string& localPath, const std::string& content) {
    return writeWholeFile(localPath,
                          [&content](const ContentSink& sink) { return sink(content.data(), content.size()); });
}

bool writeWholeFile(const std::string& localPath, const std::function<bool(const ContentSink&)>& produce) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(localPath, folder);
    if (!name) return false;
    const std::string temporary = *name + ".new";
    // A leftover of a run that ended here, or a planted link: removed itself.
    // One another program holds fails the write at once: a later run writes
    // the file again.
    if (folder.status(temporary).kind != platform::EntryKind::missing)
        folder.removeFile(temporary, platform::WhileHeld::failAtOnce);
    FilePtr file(folder.createFile(temporary));
    if (!file) return false;
    std::FILE* const out = file.get();
    bool written = produce(
        [out](const char* data, std::size_t size) { return size == 0 || std::fwrite(data, 1, size, out) == size; });
    written = std::fclose(file.release()) == 0 && written;
    if (written && folder.move(temporary, folder, *name)) return true;
    folder.removeFile(temporary, platform::WhileHeld::failAtOnce);
    return false;
}

}  // namespace corvane
