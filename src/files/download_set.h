// The paths a run downloads, and the server root their URLs are made from.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "files/manifest_path.h"

namespace corvane {

// Forward-slash paths, in byte-wise key order. A path's URL is made when its
// request starts: a release of 100,000 files to fetch held each path a second
// time inside its URL.
class DownloadSet {
public:
    using const_iterator = std::set<std::string>::const_iterator;

    DownloadSet() = default;
    explicit DownloadSet(std::string baseUrl, std::initializer_list<std::string> paths = {})
        : baseUrl_(std::move(baseUrl)), paths_(paths) {}

    const std::string& baseUrl() const { return baseUrl_; }
    void setBaseUrl(std::string baseUrl) { baseUrl_ = std::move(baseUrl); }
    // The server root and the path, percent-encoded (buildFileUrl).
    std::string urlOf(const std::string& path) const { return buildFileUrl(baseUrl_, path); }

    void insert(std::string path) { paths_.insert(std::move(path)); }
    std::size_t count(const std::string& path) const { return paths_.count(path); }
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
    std::set<std::string> paths_;
};

}  // namespace corvane
