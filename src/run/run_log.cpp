#include "run/run_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "files/outside_text.h"
#include "files/whole_file.h"
#include "platform/platform.h"

namespace corvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // gmtime's buffer is the C library's; only the run's main thread writes the log.
    const std::tm* utc = std::gmtime(&now);
    // Stays as the text when gmtime cannot convert the time.
    char text[32] = "unknown time";
    if (utc != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
    return text;
}

// A negative count stands for one that was not determined and is shown as "?".
std::string count(std::int64_t value) { return value < 0 ? std::string("?") : std::to_string(value); }

// Positions where an entry starts: 0 when the text starts with the mark, and
// after every newline followed by the mark.
std::vector<std::size_t> entryStarts(const std::string& text) {
    std::vector<std::size_t> starts;
    const std::string mark = RunLogEntryMark;
    if (text.compare(0, mark.size(), mark) == 0) starts.push_back(0);
    // The newline in the search keeps a mark in the middle of a line from counting as a heading.
    // escapeLogText writes a newline as \x0a, so a text that went through it cannot start an entry
    // of its own.
    for (std::size_t at = text.find("\n" + mark); at != std::string::npos; at = text.find("\n" + mark, at + 1))
        starts.push_back(at + 1);
    return starts;
}

// The last RunLogMaxBytes of the old log when a regular file is at the name;
// empty otherwise (nothing there, a link, a FIFO, a device, a folder). What is
// read is carried over only from its first entry heading on, so a file of
// someone else's hard-linked at the name does not reach the new log.
std::string readOldLog(const std::string& fileName) {
    std::FILE* opened = nullptr;
    if (platform::openRegularFileForReading(fileName, &opened) != platform::ReadOpen::opened) return {};
    FilePtr file(opened);
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return {};
    const long size = std::ftell(file.get());
    if (size <= 0) return {};
    // The tail may begin in the middle of an entry; appendBounded drops that fragment because it
    // keeps text only from a heading on.
    const long start = size > static_cast<long>(RunLogMaxBytes) ? size - static_cast<long>(RunLogMaxBytes) : 0;
    if (std::fseek(file.get(), start, SEEK_SET) != 0) return {};
    std::string text(static_cast<std::size_t>(size - start), '\0');
    // Shrinks to what was really read, so a short read leaves no NUL bytes in the log.
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    return text;
}

}  // namespace

RunReport::RunReport() : startedAt(utcNow()) {}

// An empty runningPhase_ means that no phase is running, which makes a second call harmless: it
// records nothing.
void RunReport::endPhase() {
    if (runningPhase_.empty()) return;
    const auto elapsed = std::chrono::steady_clock::now() - phaseStart_;
    phases.push_back(
        {std::move(runningPhase_), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()});
    // A moved-from string has no specified content, so it must be cleared explicitly to mark that
    // no phase runs.
    runningPhase_.clear();
}

// Ends the phase before it, so phases follow one another and never overlap. The clock is the
// steady one, so setting the system time does not distort a duration.
void RunReport::startPhase(std::string name) {
    endPhase();
    runningPhase_ = std::move(name);
    phaseStart_ = std::chrono::steady_clock::now();
}

// Closes the last phase; without this call it would be missing from the entry and the ending would
// read "unknown".
void RunReport::finish(std::string text) {
    endPhase();
    ending = std::move(text);
}

std::string escapeLogText(const std::string& text, std::size_t maxBytes) { return escapeOutsideText(text, maxBytes); }

// Hides the user part, query and fragment, and keeps the host and path: u:p@host/a?k=1 becomes
// ***@host/a?***. Without a scheme, the host is taken to start at the first character.
std::string redactUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    std::string out = url.substr(0, hostStart);
    // Looks backwards from the host's end, so the last @ counts and a password that contains one
    // is hidden entirely. An @ in the path lies beyond the search. The test for 0 keeps the
    // subtraction from wrapping.
    const std::size_t at = url.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    if (at != std::string::npos && at >= hostStart && at < hostEnd) {
        out += "***@";
        out += url.substr(at + 1, hostEnd - at - 1);
    } else {
        out += url.substr(hostStart, hostEnd - hostStart);
    }
    const std::size_t query = url.find_first_of("?#", hostEnd);
    out += url.substr(hostEnd, query == std::string::npos ? std::string::npos : query - hostEnd);
    if (query != std::string::npos) out += "?***";
    return out;
}

// Gives, for example, "HTTP 404" or "HTTP 200 (wrong size), 12 bytes received". A count of 0 is
// left out, which the given-up list uses by passing 0.
std::string describeTransfer(std::int32_t statusCode, const std::string& error, std::uint64_t bytesReceived) {
    std::string text;
    if (statusCode == 0) {
        text = "no response";
    } else {
        text = "HTTP " + std::to_string(statusCode);
    }
    if (!error.empty()) text += " (" + escapeLogText(error) + ")";
    if (bytesReceived > 0) text += ", " + std::to_string(bytesReceived) + " bytes received";
    return text;
}

std::string formatRunEntry(const RunReport& report) {
    std::string entry = RunLogEntryMark + report.startedAt + ", version " + escapeLogText(report.version) + "\n";
    entry += "manifest: " + escapeLogText(redactUrl(report.manifestUrl)) + "\n";
    entry +=
        "manifest outcome: " + (report.manifestOutcome.empty() ? std::string("none") : report.manifestOutcome) + "\n";
    if (report.listed >= 0) {
        const DownloadTally& downloads = report.downloads;
        entry += "files: " + count(report.listed) + " checked, " + count(report.current) + " current, " +
                 count(report.skipped) + " skipped as unsafe, " + count(report.toDownload) + " to download, " +
                 std::to_string(downloads.installed) + " downloaded, " + std::to_string(downloads.givenUp.size()) +
                 " given up\n";
        std::size_t listed = 0;
        for (const GivenUpPath& path : downloads.givenUp) {
            if (listed++ == RunLogMaxGivenUpListed) {
                entry +=
                    "given up: and " + std::to_string(downloads.givenUp.size() - RunLogMaxGivenUpListed) + " more\n";
                break;
            }
            entry += "given up: " + escapeLogText(path.path) + ": " +
                     describeTransfer(path.lastStatus, path.lastError, 0) + ", " + std::to_string(path.attempts) +
                     " attempts\n";
        }
        std::size_t removedListed = 0;
        for (const std::string& path : report.removed) {
            if (removedListed++ == RunLogMaxRemovedListed) {
                entry += "removed: and " + std::to_string(report.removed.size() - RunLogMaxRemovedListed) + " more\n";
                break;
            }
            entry += "removed: " + escapeLogText(path) + "\n";
        }
        std::size_t patchesListed = 0;
        for (const PatchedPath& path : downloads.patched) {
            if (patchesListed++ == RunLogMaxGivenUpListed) {
                entry +=
                    "patched: and " + std::to_string(downloads.patched.size() - RunLogMaxGivenUpListed) + " more\n";
                break;
            }
            entry += "patched: " + escapeLogText(path.path) + ": " + std::to_string(path.reusedBytes) +
                     " bytes reused, " + std::to_string(path.fetchedBytes) + " bytes fetched, " +
                     std::to_string(path.requests) + " requests" +
                     (path.why.empty() ? std::string() : ", " + escapeLogText(path.why)) + "\n";
        }
        entry += "bytes received: " + std::to_string(downloads.bytesReceived) + "\n";
    }
    entry += "phases:";
    for (std::size_t i = 0; i < report.phases.size(); ++i) {
        entry += (i == 0 ? " " : ", ") + escapeLogText(report.phases[i].name) + " " +
                 std::to_string(report.phases[i].milliseconds) + " ms";
    }
    entry += "\nend: " + escapeLogText(report.ending.empty() ? std::string("unknown") : report.ending) + "\n";
    if (entry.size() > RunLogMaxBytes) {
        const std::string cut = "(the rest of this run was cut)\n";
        entry.resize(entry.rfind('\n', RunLogMaxBytes - cut.size() - 1) + 1);
        entry += cut;
    }
    return entry;
}

std::string appendBounded(const std::string& existing, const std::string& entry, std::size_t maxRuns,
                          std::size_t maxBytes) {
    std::string text = existing;
    if (!text.empty() && text.back() != '\n') text += '\n';  // a run cut short must not swallow the new heading
    text += entry;
    std::vector<std::size_t> starts = entryStarts(text);
    // Text before the first heading is dropped; with no heading at all, nothing is kept.
    std::size_t keepFrom = starts.empty() ? text.size() : starts.front();
    std::size_t runs = starts.size();
    // Drops whole runs from the oldest on until both limits hold. With three runs and maxRuns at
    // 2, keepFrom moves to the second heading and runs becomes 2.
    for (std::size_t i = 0; i < starts.size() && (runs > maxRuns || text.size() - keepFrom > maxBytes); ++i) {
        if (i + 1 == starts.size()) break;  // the newest run is always kept
        keepFrom = starts[i + 1];
        --runs;
    }
    return text.substr(keepFrom);
}

// Exceptions, such as a failed allocation, turn into false here; one that left a noexcept function
// would end the process.
bool writeRunLog(const std::string& fileName, const std::string& entry) noexcept {
    try {
        return writeWholeFile(fileName, appendBounded(readOldLog(fileName), entry));
    } catch (...) {
        return false;
    }
}

}  // namespace corvane
