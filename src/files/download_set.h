// The paths a run downloads, and the server root their URLs are made from.
#pragma once

#include <cstddef>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "files/manifest_path.h"

namespace corvane {

// Forward-slash paths, each once, in byte-wise key order. A path's URL is made
// when its request starts: a release of 100,000 files to fetch held each path a
// second time inside its URL. The paths lie in one sorted array, not a tree: a
// tree's node took twice the bytes of the path's own string.
class DownloadSet {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    DownloadSet() = default;
    explicit DownloadSet(std::string baseUrl, std::initializer_list<std::string> paths = {})
        : baseUrl_(std::move(baseUrl)), paths_(paths) {
        settle();
    }

    const std::string& baseUrl() const { return baseUrl_; }
    void setBaseUrl(std::string baseUrl) { baseUrl_ = std::move(baseUrl); }
    // The server root and the path, percent-encoded (buildFileUrl).
    std::string urlOf(const std::string& path) const { return buildFileUrl(baseUrl_, path); }

    void insert(std::string path) {
        const auto at = std::lower_bound(paths_.begin(), paths_.end(), path);
        if (at == paths_.end() || *at != path) paths_.insert(at, std::move(path));
    }
    // Many paths in any order, as verification finds them: added at the end,
    // then put in order (and a path added twice kept once) by settle(). In
    // between, only empty() answers for them.
    void append(std::string path) { paths_.push_back(std::move(path)); }
    void settle() {
        std::sort(paths_.begin(), paths_.end());
        paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
        paths_.shrink_to_fit();
    }

    std::size_t count(const std::string& path) const {
        return std::binary_search(paths_.begin(), paths_.end(), path) ? 1 : 0;
    }
    std::size_t size() const { return paths_.size(); }
    bool empty() const { return paths_.empty(); }
    const_iterator begin() const { return paths_.begin(); }
    const_iterator end() const { return paths_.end(); }

    friend bool operator==(const DownloadSet& a, const DownloadSet& b) {
        return a.baseUrl_ == b.baseUrl_ && a.paths_ == b.paths_;
    }
    friend bool operator!=(const DownloadSet& a, const DownloadSet& b) { return !(a == b); }

private:
    std::string baseUrl_;
    std::vector<std::string> paths_;
};

}  // namespace corvane
