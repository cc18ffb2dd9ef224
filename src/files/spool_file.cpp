#include "files/spool_file.h"

#include "files/install_folder.h"
#include "files/listed_size.h"
#include "files/whole_file.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

#include <utility>

namespace corvane {

// Removes the file held so far before taking over the other's. The move constructor comes through
// here too, with an empty object for which drop has nothing to remove.
SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
        noted_ = other.noted_;
        // A moved-from string may still hold its text. Clearing it keeps the other's destructor
        // from removing the file that now belongs here.
        other.path_.clear();
    }
    return *this;
}

SpooledBody::~SpooledBody() { drop(); }

void SpooledBody::drop() noexcept {
    // fclose flushes through the stdio buffer, so the buffer is freed only after it.
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    buffer_.reset();
    if (path_.empty()) return;
    try {
        removeSpoolFile(path_);
        if (noted_) removeResumeNote(path_);
    } catch (...) {
        // No memory for a name: the next run's verification tidies it.
    }
    path_.clear();
}

// Clearing path_ is what gives up the file: drop returns early on an empty path. A resume note is
// not removed here.
void SpooledBody::release() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    buffer_.reset();
    path_.clear();
}

std::FILE* createSpoolFile(std::string& path) {
    platform::FolderHandle folder;
    const std::optional<std::string> found = openFolderOf(path, folder);
    if (!found) return nullptr;
    const std::string prefix = path.substr(0, path.size() - found->size());
    std::string name = *found;
    constexpr int NamesTried = 4;
    for (int tried = 0; tried < NamesTried; ++tried) {
        std::FILE* file = folder.createFile(name);
        // Something at the name: a leftover, a planted file, link or folder.
        // One another program holds is passed by for the next name.
        if (file == nullptr &&
            (folder.removeFile(name, platform::WhileHeld::failAtOnce) || folder.removeEmptyFolder(name)))
            file = folder.createFile(name);
        if (file != nullptr) {
            path = prefix + name;
            return file;
        }
        name += SpoolSuffix;
    }
    return nullptr;
}

void removeSpoolFile(const std::string& path) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(path, folder);
    // One another program still holds is left to a later run's tidying.
    if (name && folder.status(*name).kind == platform::EntryKind::regularFile)
        folder.removeFile(*name, platform::WhileHeld::failAtOnce);
}

namespace {

constexpr char NoteHeading[] = "corvane-resume 1";
// Ample for a valid note: heading, a validator of at most 512 bytes and a length come to under
// 600.
constexpr std::size_t MaxNoteBytes = 4096;

std::optional<ResumeNote> readResumeNote(const std::string& spoolPath) {
    const std::string notePath = resumeNotePathFor(spoolPath);
    if (notePath.empty()) return std::nullopt;
    const std::optional<std::string> text = readWholeFile(notePath, MaxNoteBytes);
    if (!text) return std::nullopt;
    // Three lines: the heading, the validator, the length or "-".
    std::string lines[3];
    std::size_t start = 0;
    for (std::string& line : lines) {
        const std::size_t end = text->find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        line = text->substr(start, end - start);
        start = end + 1;
    }
    // Text after the third line break voids the note, just as a missing line break does above, so
    // a note cut short while being written is not believed.
    if (start != text->size() || lines[0] != NoteHeading || !isUsableValidator(lines[1])) return std::nullopt;
    ResumeNote note{lines[1], std::nullopt};
    if (lines[2] != "-") {
        // A length of more than eighteen digits comes back as UnlistedSize and voids the note, so
        // the cast below never meets a negative value.
        const std::int64_t length = parseListedSize(lines[2].c_str());
        if (length == UnlistedSize) return std::nullopt;
        note.length = static_cast<std::uint64_t>(length);
    }
    return note;
}

void dropSpool(const std::string& spoolPath) {
    removeSpoolFile(spoolPath);
    removeResumeNote(spoolPath);
}

}  // namespace

bool isUsableValidator(const std::string& validator) {
    if (validator.empty() || validator.size() > 512 || validator.compare(0, 2, "W/") == 0) return false;
    for (unsigned char c : validator) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool writeResumeNote(const std::string& spoolPath, const ResumeNote& note) {
    const std::string notePath = resumeNotePathFor(spoolPath);
    // A line break in the validator would shift the note's lines, and readResumeNote would then
    // reject what was written.
    if (notePath.empty() || !isUsableValidator(note.validator)) return false;
    return writeWholeFile(notePath, std::string(NoteHeading) + "\n" + note.validator + "\n" +
                                        (note.length ? std::to_string(*note.length) : std::string("-")) + "\n");
}

void removeResumeNote(const std::string& spoolPath) {
    // Most spools never had one: a look by name spares the walk to the folder.
    const std::string notePath = resumeNotePathFor(spoolPath);
    // The note is removed by the same routine as a spool, so it too goes only when it is a regular
    // file.
    if (!notePath.empty() && platform::stampOfRegularFile(notePath)) removeSpoolFile(notePath);
}

std::optional<ResumePoint> takeResumePoint(const std::string& spoolPath, std::int64_t size, std::FILE** opened) {
    std::FILE* file = nullptr;
    try {
        if (!platform::stampOfRegularFile(spoolPath)) {
            removeResumeNote(spoolPath);  // a note alone
            return std::nullopt;
        }
        // Judged on the open file, and continued through it: whatever a player
        // planted or linked at the name is never read from or written to.
        platform::FolderHandle folder;
        const std::optional<std::string> name = openFolderOf(spoolPath, folder);
        if (name) file = folder.openOwnFile(*name);
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(file);
        // An empty spool has nothing to continue, so its note is not even read. A note in hand
        // therefore implies a stamp, which the next test relies on.
        const std::optional<ResumeNote> note = stamp && stamp->size > 0 ? readResumeNote(spoolPath) : std::nullopt;
        // With 500 bytes spooled, a noted length or listed size of 400 refuses the spool. Equality
        // fits, so a spool that already holds the whole body is kept.
        const bool fits = note && (!note->length || stamp->size <= *note->length) &&
                          (size == UnlistedSize || stamp->size <= static_cast<std::uint64_t>(size));
        if (!fits) {
            // Closed before dropSpool, since Windows may refuse to remove a file that is still
            // open.
            if (file != nullptr) std::fclose(file);
            dropSpool(spoolPath);
            return std::nullopt;
        }
        if (opened != nullptr) {
            *opened = file;
        } else {
            std::fclose(file);
        }
        return ResumePoint{stamp->size, note->validator, note->length};
    } catch (...) {
        if (file != nullptr) std::fclose(file);
        return std::nullopt;  // no memory for the note: the body is fetched whole
    }
}

bool tidyLeftoverSpool(const std::string& downloadKey, std::int64_t size) {
    // Without the third argument takeResumePoint closes the spool it accepts, so only the files on
    // disk carry over to the later request.
    return takeResumePoint(spoolPathFor(downloadKey), size).has_value();
}

}  // namespace corvane
