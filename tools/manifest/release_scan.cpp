/*
 * Walks a release folder and returns its files sorted by path, or refuses the folder with the
 * problems found. walk() checks an entry's name and path, then visit() checks what it is and
 * either lists it or descends through walk() again. A refused entry is only noted and the walk
 * goes on, so one run reports problems from across the tree; run() throws once the walk is over.
 * Symbolic links are judged by their final target but listed under the path that led to them.
 */
#include "release_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "atomic_file.h"
#include "name_rules.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/packed_ways.h"

namespace corvane::tools {
namespace fs = std::filesystem;

ReleaseRefused::ReleaseRefused(std::vector<std::string> problems)
    : std::runtime_error("the release folder holds files the updater could not install safely"),
      problems_(std::move(problems)) {}

namespace {

bool endsWithChunkIndexSuffix(const std::string& name) {
    // The size test comes first because the subtraction would wrap for a shorter name. A name that
    // is nothing but the suffix also matches.
    const std::size_t length = std::strlen(ChunkIndexSuffix);
    return name.size() >= length && name.compare(name.size() - length, length, ChunkIndexSuffix) == 0;
}

// A compressed copy or a delta this tool wrote beside a release file earlier:
// the name of that file; empty for any other name.
std::string packedCopyBase(const std::string& name) {
    const std::string base = unpackedNameOf(name);
    return base == name ? std::string() : base;
}

constexpr char LinkWayOut[] = " (leave it out with --exclude, or every link with --skip-links)";

// Compares whole path components, so with the root /a/rel the path /a/rel/x is inside and
// /a/rel2/x is not; the root counts as inside itself. Both paths must be canonical, since a ".."
// would be compared as a plain name.
bool isInside(const fs::path& path, const fs::path& root) {
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// Good for one run(): the files and problems gather in members that are not cleared, and the
// settings are held by reference and must outlive it.
class ReleaseWalker {
public:
    ReleaseWalker(const fs::path& root, const ScanSettings& settings)
        : root_(fs::canonical(root)), settings_(settings) {
        // The weak form also accepts an output that does not exist yet.
        if (!settings.output.empty()) outputs_.push_back(fs::weakly_canonical(settings.output));
        if (!settings.signature.empty()) outputs_.push_back(fs::weakly_canonical(settings.signature));
    }

    std::vector<ReleaseFile> run() {
        if (!fs::is_directory(root_)) {
            throw fs::filesystem_error("not a folder", root_, std::make_error_code(std::errc::not_a_directory));
        }
        // The root is an ancestor from the start, so a link back to the top is found to be a loop.
        std::set<fs::path> ancestors{root_};
        walk(root_, "", ancestors);
        if (!problems_.empty()) throw ReleaseRefused(problems_);
        // Sorting each folder's names is not enough: the walk yields a/x before a-b because "a"
        // sorts before "a-b", yet '-' sorts before '/', so by full path a-b comes first.
        std::sort(files_.begin(), files_.end(),
                  [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
        return files_;
    }

private:
    void refuse(const std::string& relative, const std::string& why) {
        problems_.push_back(printableName(relative) + ": " + why);
    }

    // Lists one folder; `ancestors` are the real folders on the way down, so a
    // link back up to one of them is a loop, not an endless tree.
    void walk(const fs::path& folder, const std::string& prefix, std::set<fs::path>& ancestors) {
        std::vector<fs::directory_entry> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) entries.push_back(entry);
        // Directory order is arbitrary; sorting makes the order of the problems, and which of two
        // clashing names is refused, the same on every run.
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.path().filename().string() < b.path().filename().string();
        });
        // Windows keeps one of two names that differ only in case.
        std::map<std::string, std::string> foldedNames;
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // Tested before every check, so an excluded entry cannot cause a refusal and an
            // excluded folder is not entered.
            if (settings_.excludes.excludes(relative)) continue;
            const std::string problem = nameProblem(name);
            if (!problem.empty()) {
                refuse(relative, problem);
                continue;
            }
            if (!isSafeManifestPath(relative)) {
                refuse(relative, "the updater would skip this path as unsafe (it looks like a drive or a root)");
                continue;
            }
            if (endsWithChunkIndexSuffix(name)) {
                // An index this tool wrote beside a release file earlier is
                // its own output, rewritten or left as it is; any other name
                // with the suffix would be taken for one.
                const fs::path base =
                    entry.path().parent_path() / name.substr(0, name.size() - std::strlen(ChunkIndexSuffix));
                std::error_code error;
                // A bare suffix has no file it could belong to, so it goes on to the refusal.
                if (name.size() > std::strlen(ChunkIndexSuffix) && fs::is_regular_file(base, error)) continue;
                refuse(relative,
                       "the name ends with the suffix of the chunk indexes this tool writes beside "
                       "large files");
                continue;
            }
            const std::string packedBase = packedCopyBase(name);
            if (!packedBase.empty()) {
                std::error_code error;
                // A copy whose base file is gone is not passed over here; its name still has to
                // get through the checks below.
                if (fs::is_regular_file(entry.path().parent_path() / packedBase, error)) continue;
            }
            // Windows takes a suffix in any case for the same name.
            std::string lowered = relative;
            // Folds ASCII letters only, whatever the locale, and so leaves the bytes of multi-byte
            // UTF-8 characters alone.
            for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (isWorkingName(relative) || (!settings_.allowNonWindowsNames && isWorkingName(lowered))) {
                refuse(relative,
                       "the name ends with a suffix the updater reserves for its working files (the spool "
                       "file of a download, its resume note, the aside copy of a replaced file, a chunk "
                       "index, a compressed copy or a delta)");
                continue;
            }
            const std::string windowsProblem =
                settings_.allowNonWindowsNames ? std::string() : windowsNameProblem(name);
            if (!windowsProblem.empty()) {
                refuse(relative, "Windows cannot store this name: " + windowsProblem);
                continue;
            }
            // The first name in byte order keeps the entry and a later one is refused: of
            // README.txt and readme.txt, readme.txt is reported. The map is made anew for each
            // folder, so equal names in different folders do not clash.
            const auto [same, fresh] = foldedNames.emplace(windowsFoldedName(name), name);
            if (!fresh && !settings_.allowNonWindowsNames) {
                refuse(relative, "differs only in case from " + printableName(same->second) +
                                     " in the same folder, which is the same name on Windows");
                continue;
            }
            // A path of exactly 200 units passes and 201 is refused. A folder that is too long is
            // not entered, so its contents are not reported one by one.
            if (!settings_.allowLongPaths && utf16Length(relative) > ClassicPathBudget) {
                refuse(relative, "longer than " + std::to_string(ClassicPathBudget) +
                                     " characters, past what Windows' classic path limit leaves for a release "
                                     "(--allow-long-paths publishes it anyway)");
                continue;
            }
            visit(entry, relative, ancestors);
        }
    }

    void visit(const fs::directory_entry& entry, const std::string& relative, std::set<fs::path>& ancestors) {
        fs::path real = entry.path();
        // symlink_status does not follow the link; a plain status would hide that there is one.
        fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            if (settings_.skipLinks) {
                if (settings_.skippedLinks != nullptr) settings_.skippedLinks->push_back(printableName(relative));
                return;
            }
            std::error_code error;
            real = fs::canonical(entry.path(), error);
            if (error) {
                refuse(relative, "a broken symbolic link (" + error.message() + ")" + LinkWayOut);
                return;
            }
            if (!isInside(real, root_)) {
                refuse(relative, "a symbolic link leading out of the release folder, to " + real.string() + LinkWayOut);
                return;
            }
            // From here on the status is the target's, so a linked file or folder takes the same
            // branches as a real one.
            status = fs::status(real);
        }
        if (fs::is_regular_file(status)) {
            // Must come before the test of the manifest's name, or a manifest written into the
            // release folder would be refused on the next run.
            if (isOwnOutput(entry.path()) || isUpdaterFile(relative)) return;
            // Compared with the whole relative path, so a file of the same name in a subfolder is
            // accepted.
            if (relative == settings_.manifestName) {
                refuse(relative,
                       "the manifest's own name at the top of the release: the updater fetches the manifest "
                       "from this URL, so the file could never be downloaded (write the manifest here "
                       "with -o, or rename the file)");
                return;
            }
            files_.push_back(ReleaseFile{relative, entry.path(), fs::file_size(real)});
        } else if (fs::is_directory(status)) {
            // Only folders on the current way down count. The entry is erased after the descent,
            // so two sibling links to one folder are both walked.
            if (ancestors.count(real) != 0) {
                refuse(relative, std::string("a symbolic link back to a folder above it (a loop)") + LinkWayOut);
                return;
            }
            ancestors.insert(real);
            walk(entry.path(), relative, ancestors);
            ancestors.erase(real);
        } else {
            refuse(relative, "neither a regular file nor a folder");
        }
    }

    bool isOwnOutput(const fs::path& location) const {
        if (outputs_.empty()) return false;
        // Resolved like the outputs, so different spellings of one location compare equal. A
        // temporary file counts only in the same folder as its output.
        const fs::path here = fs::weakly_canonical(location);
        return std::any_of(outputs_.begin(), outputs_.end(), [&](const fs::path& output) {
            return here == output ||
                   (here.parent_path() == output.parent_path() && isTemporaryNameOf(here.filename().string(), output));
        });
    }

    // The updater writes its files through a ".new" name beside them.
    bool isUpdaterFile(const std::string& relative) const {
        return std::any_of(settings_.updaterFiles.begin(), settings_.updaterFiles.end(),
                           [&](const std::string& name) { return relative == name || relative == name + ".new"; });
    }

    fs::path root_;
    std::vector<fs::path> outputs_;
    const ScanSettings& settings_;
    std::vector<ReleaseFile> files_;
    std::vector<std::string> problems_;
};

}  // namespace

fs::path signatureFileOf(const fs::path& manifestFile) {
    fs::path signature = manifestFile;
    // Appends to the name itself, where /= would start a new component: release.json becomes
    // release.json.sig.
    signature += ".sig";
    return signature;
}

std::vector<ReleaseFile> scanRelease(const fs::path& releaseDir, const ScanSettings& settings) {
    return ReleaseWalker(releaseDir, settings).run();
}

}  // namespace corvane::tools
