// The spool file: where a downloaded body is written while it arrives, beside
// its destination (spoolPathFor), so that installation is one rename on the
// same file system. Its whole life is here: made afresh by the transfer thread,
// owned by the body until installation renames it into place, removed when the
// body is dropped, and removed as a leftover when a killed run left one.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace corvane {

// A body kept in a file beside its destination until installation renames it
// into place. The file is removed when the object is dropped, unless
// installation has taken it over.
class SpooledBody {
public:
    explicit SpooledBody(std::string path) : path_(std::move(path)) {}
    SpooledBody(SpooledBody&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    SpooledBody& operator=(SpooledBody&& other) noexcept;
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;
    ~SpooledBody();
    const std::string& path() const { return path_; }
    // The caller now owns the file (installation renamed it into place).
    void release() { path_.clear(); }

private:
    std::string path_;
};

// Opens the spool file at path (a local path in the install tree, whose folder
// is there already) for writing, made afresh: a leftover of the name (a killed
// run's file, a planted link) is replaced, never followed; a folder there, or a
// link on the way, makes the creation fail (null).
std::FILE* createSpoolFile(const std::string& path);

// Removes the spool file at path when it is a regular file reached without a
// link. Never throws.
void removeSpoolFile(const std::string& path);

// Removes the spool file a killed run left for the download key. Never throws.
void removeLeftoverSpool(const std::string& downloadKey);

}  // namespace corvane
