#include "files/spool_file.h"

#include "files/install_folder.h"
#include "files/listed_size.h"
#include "files/whole_file.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

namespace corvane {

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
    removeSpoolFile(path_);
    removeResumeNote(path_);
}

std::FILE* createSpoolFile(const std::string& path) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(path, folder);
    if (!name) return nullptr;
    if (std::FILE* file = folder.createFile(*name)) return file;
    if (folder.status(*name).kind == platform::EntryKind::folder) return nullptr;
    folder.removeFile(*name);
    return folder.createFile(*name);
}

void removeSpoolFile(const std::string& path) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(path, folder);
    if (name && folder.status(*name).kind == platform::EntryKind::regularFile) folder.removeFile(*name);
}

namespace {

constexpr char NoteHeading[] = "corvane-resume 1";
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
    if (start != text->size() || lines[0] != NoteHeading || !isUsableValidator(lines[1])) return std::nullopt;
    ResumeNote note{lines[1], std::nullopt};
    if (lines[2] != "-") {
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
    if (notePath.empty() || !isUsableValidator(note.validator)) return false;
    return writeWholeFile(notePath, std::string(NoteHeading) + "\n" + note.validator + "\n" +
                                        (note.length ? std::to_string(*note.length) : std::string("-")) + "\n");
}

void removeResumeNote(const std::string& spoolPath) {
    // Most spools never had one: a look by name spares the walk to the folder.
    const std::string notePath = resumeNotePathFor(spoolPath);
    if (!notePath.empty() && platform::stampOfRegularFile(notePath)) removeSpoolFile(notePath);
}

std::optional<ResumePoint> takeResumePoint(const std::string& spoolPath, std::int64_t size) {
    try {
        const std::optional<platform::FileStamp> stamp = platform::stampOfRegularFile(spoolPath);
        if (!stamp) {
            removeResumeNote(spoolPath);  // a note alone
            return std::nullopt;
        }
        const std::optional<ResumeNote> note = stamp->size > 0 ? readResumeNote(spoolPath) : std::nullopt;
        const bool fits = note && (!note->length || stamp->size <= *note->length) &&
                          (size == UnlistedSize || stamp->size <= static_cast<std::uint64_t>(size));
        if (!fits) {
            dropSpool(spoolPath);
            return std::nullopt;
        }
        return ResumePoint{stamp->size, note->validator};
    } catch (...) {
        return std::nullopt;  // no memory for the note: the body is fetched whole
    }
}

std::FILE* openSpoolToContinue(const std::string& path) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(path, folder);
    return name ? folder.openFile(*name) : nullptr;
}

void tidyLeftoverSpool(const std::string& downloadKey, std::int64_t size) {
    takeResumePoint(spoolPathFor(downloadKey), size);
}

}  // namespace corvane
