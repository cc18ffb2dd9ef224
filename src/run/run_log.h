// The run log: a small text file in the install folder that tells a studio's
// support what the last runs did (the manifest and its outcome, what became of
// the files, the bytes, the time of each phase, how the run ended). The run
// gathers the facts in a RunReport; this file turns them into text, keeps the
// log within its bound and writes it. Nothing here ever prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/download/download_state.h"

namespace corvane {

// The log keeps the newest runs that fit both bounds, the oldest dropped first:
// a player's log stays small enough to paste into a support ticket, and ten
// runs reach back past the first one that went wrong.
inline constexpr std::size_t RunLogMaxRuns = 10;
inline constexpr std::size_t RunLogMaxBytes = 64 * 1024;
// Within one run: a hostile or broken manifest must not fill the whole log with
// one run's given-up paths, or one long path.
inline constexpr std::size_t RunLogMaxGivenUpListed = 40;
inline constexpr std::size_t RunLogMaxRemovedListed = 40;
inline constexpr std::size_t RunLogMaxFieldBytes = 400;

// Every run's entry starts with a line that starts with this; no other line
// can, since every text that comes from outside is escaped onto one line.
inline constexpr const char* RunLogEntryMark = "== ";

struct PhaseTime {
    std::string name;
    std::int64_t milliseconds = 0;
};

// What one run did. Filled by the run as it goes, so that a run that fails
// half-way still reports what it got to.
class RunReport {
public:
    RunReport();

    // Ends the phase that runs (if any) and starts the named one.
    void startPhase(std::string name);
    // Ends the phase that runs and gives the run's ending, in the log's words.
    void finish(std::string ending);

    std::string version;
    std::string manifestUrl;      // as requested; credentials are stripped when it is written
    std::string manifestOutcome;  // empty: the run never got an answer
    // Counted once verification is over; -1 while unknown.
    std::int64_t listed = -1;
    std::int64_t current = -1;
    std::int64_t skipped = -1;
    std::int64_t toDownload = -1;
    DownloadTally downloads;
    std::vector<std::string> removed;  // files an earlier release installed and this one dropped

    std::string startedAt;  // UTC, "YYYY-MM-DD hh:mm:ss UTC"
    std::vector<PhaseTime> phases;
    std::string ending;

private:
    void endPhase();
    std::string runningPhase_;
    std::chrono::steady_clock::time_point phaseStart_;
};

// The run's entry: its heading line, then one line per fact. Every text from
// outside (URL, paths, errors, the failure's text) is escaped and cut to
// RunLogMaxFieldBytes; the whole entry is cut to fit RunLogMaxBytes.
std::string formatRunEntry(const RunReport& report);

// The log's new text: the runs of `existing` (text before its first entry's
// heading is dropped), then `entry`, the oldest runs dropped until at most
// maxRuns entries and maxBytes bytes remain.
std::string appendBounded(const std::string& existing, const std::string& entry, std::size_t maxRuns = RunLogMaxRuns,
                          std::size_t maxBytes = RunLogMaxBytes);

// Writes `entry` as the newest run of the log at fileName: the old log is read
// without following a link at its name (only a regular file is read, and only
// its last RunLogMaxBytes), and the new text goes to a new file beside it,
// created without following a link, then renamed over the name, so a link
// planted there is replaced, never written through. False when the log could
// not be written; never throws: the log never changes how a run ends.
bool writeRunLog(const std::string& fileName, const std::string& entry) noexcept;

// Text from outside on one line, as escapeOutsideText shows it (files/outside_text.h),
// cut to the log's field bound.
std::string escapeLogText(const std::string& text, std::size_t maxBytes = RunLogMaxFieldBytes);

// The URL without what may carry credentials: a user name and password before
// the host become "***", a query or fragment becomes "?***".
std::string redactUrl(const std::string& url);

// An HTTP answer in the log's words: "HTTP 404", "HTTP 200 (Timeout was
// reached)", "no response (Could not connect to server)", with the bytes
// received when there were any.
std::string describeTransfer(std::int32_t statusCode, const std::string& error, std::uint64_t bytesReceived);

}  // namespace corvane
