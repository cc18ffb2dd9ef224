// The spool file: where a downloaded body is written while it arrives, beside
// its destination (spoolPathFor), so that installation is one rename on the
// same file system. Its whole life is here: made afresh by the transfer thread,
// owned by the body until installation renames it into place, removed when the
// body is dropped, and removed as a leftover when a killed run left one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "files/listed_size.h"

namespace corvane {

// A body kept in a file beside its destination until installation renames it
// into place. The file stays open from its creation (or its continuation) on:
// installation judges what it renames by this handle, never by a name a player
// may have swapped since. The file (and its resume note) is removed when the
// object is dropped, unless installation has taken it over.
class SpooledBody {
public:
    SpooledBody() = default;
    // Takes over the open file and the stdio buffer it was given (which must
    // outlive it); noted: a resume note may stand beside it.
    SpooledBody(std::string path, std::FILE* file, std::unique_ptr<char[]> buffer = nullptr, bool noted = false)
        : path_(std::move(path)), file_(file), buffer_(std::move(buffer)), noted_(noted) {}
    SpooledBody(SpooledBody&& other) noexcept { *this = std::move(other); }
    SpooledBody& operator=(SpooledBody&& other) noexcept;
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;
    ~SpooledBody();
    const std::string& path() const { return path_; }
    // The spool, open; null once released.
    std::FILE* file() const { return file_; }
    bool noted() const { return noted_; }
    // Installation renamed the file into place: it is closed and kept.
    void release();

private:
    void drop() noexcept;

    std::string path_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    bool noted_ = false;
};

// Opens the spool file at path (a local path in the install tree, whose folder
// is there already) for writing, made afresh with the updater's own rights: a
// leftover of the name (a killed run's file, a planted file or link, an empty
// folder) is removed, never followed. What cannot be removed (a folder with
// something in it, a name whose removal is still pending) is left, and the
// spool takes a free name beside it (the suffix doubled), written back to path.
// Null when no name could be had.
std::FILE* createSpoolFile(std::string& path);

// Removes the spool file at path when it is a regular file reached without a
// link. Never throws.
void removeSpoolFile(const std::string& path);

// A transfer that breaks off (a cut connection, a quit, a killed process)
// leaves its spool file for the next request to continue with a range request.
// The note beside it (resumeNotePathFor) holds what that request must send so
// that a changed file is never continued: the validator of the response the
// bytes came from (a strong ETag, else the Last-Modified date, as the server
// sent it) and, when it was announced, the whole body's length.
struct ResumeNote {
    std::string validator;
    std::optional<std::uint64_t> length;
};

// True when the text may stand in an If-Range header as it is: printable ASCII,
// no line break, not a weak ETag.
bool isUsableValidator(const std::string& validator);

// Writes the note for the spool at spoolPath, replacing one there; false when
// it cannot be written (the spool then cannot be continued).
bool writeResumeNote(const std::string& spoolPath, const ResumeNote& note);
void removeResumeNote(const std::string& spoolPath);

// Where a spool file that broke off is continued.
struct ResumePoint {
    std::uint64_t offset = 0;  // the bytes already there
    std::string validator;
    std::optional<std::uint64_t> length;  // the whole body's, when the note holds it
};

// The resume point of the spool at spoolPath: the updater's own regular file
// (one link, its owner the updater's user, nobody else may write it) with
// bytes in it, its note readable, and not longer than the whole body (the
// note's length, and the size the manifest lists, unless UnlistedSize).
// Anything else is dropped, the spool and its note removed (a link only
// itself), and nothing is returned; a look by name first, so that the common
// case, no spool at all, costs no walk to the folder. With `opened`, the spool
// judged is left open there for reading and appending, at its first byte, the
// caller's to close: its bytes can then be read and continued through the very
// handle that was judged. Never throws.
std::optional<ResumePoint> takeResumePoint(const std::string& spoolPath, std::int64_t size = UnlistedSize,
                                           std::FILE** opened = nullptr);

// What a run finds of a killed or quit run's download for the key: a spool that
// can be continued is kept (with its note); anything else, a spool or a note
// alone, is removed. True when a spool was kept. Never throws.
bool tidyLeftoverSpool(const std::string& downloadKey, std::int64_t size = UnlistedSize);

}  // namespace corvane
