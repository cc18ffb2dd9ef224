#include "files/spool_file.h"

#include <filesystem>

#include "files/install_folder.h"
#include "platform/platform.h"

namespace corvane {
namespace fs = std::filesystem;

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
    if (this != &other) {
        SpooledBody dropped(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

SpooledBody::~SpooledBody() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::FILE* createSpoolFile(const std::string& path) {
    if (std::FILE* file = platform::createNewFile(path)) return file;
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored))) return nullptr;
    fs::remove(path, ignored);
    return platform::createNewFile(path);
}

void removeLeftoverSpool(const std::string& downloadKey) {
    const fs::path spool(spoolPathFor(downloadKey));
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(spool, error)) && parentStaysInside(spool)) fs::remove(spool, error);
}

}  // namespace corvane
