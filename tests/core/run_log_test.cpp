// The run log: what one run's entry says, how text from a manifest is kept on
// its line, the bound over many runs, and how the file is written in a folder
// that others may write to.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "run/run_log.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The headings of the runs in a log, in file order.
std::vector<std::string> headings(const std::string& log) {
    std::vector<std::string> found;
    for (const std::string& line : linesOf(log))
        if (line.rfind(RunLogEntryMark, 0) == 0) found.push_back(line);
    return found;
}

RunReport reportOfARunWithAGivenUpFile() {
    RunReport report;
    report.version = "1.0.0";
    report.manifestUrl = "https://cdn.example.org/production/list.xml";
    report.manifestOutcome = describeTransfer(200, "", 1234) + ", used";
    report.listed = 20;
    report.current = 16;
    report.skipped = 1;
    report.toDownload = 3;
    report.downloads.installed = 1;
    report.downloads.givenUp = {{"data/maps/level2.pak", 3, 404, ""},
                                {"data/cut.pak", 3, 200, "Transferred a partial file"},
                                {"data/far.pak", 3, 0, "Could not connect to server"}};
    report.downloads.bytesReceived = 5000;
    report.startPhase("manifest");
    report.startPhase("verification");
    report.startPhase("downloads");
    report.finish("client started");
    return report;
}

TEST(RunLog, EntryNamesWhatHappened) {
    const std::string entry = formatRunEntry(reportOfARunWithAGivenUpFile());
    const std::vector<std::string> lines = linesOf(entry);
    ASSERT_EQ(lines.size(), 10u) << entry;
    EXPECT_EQ(lines[0].rfind(RunLogEntryMark, 0), 0u);
    EXPECT_NE(lines[0].find(" UTC, version 1.0.0"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "manifest: https://cdn.example.org/production/list.xml");
    EXPECT_EQ(lines[2], "manifest outcome: HTTP 200, 1234 bytes received, used");
    EXPECT_EQ(lines[3], "files: 20 checked, 16 current, 1 skipped as unsafe, 3 to download, 1 downloaded, 3 given up");
    EXPECT_EQ(lines[4], "given up: data/maps/level2.pak: HTTP 404, 3 attempts");
    EXPECT_EQ(lines[5], "given up: data/cut.pak: HTTP 200 (Transferred a partial file), 3 attempts");
    EXPECT_EQ(lines[6], "given up: data/far.pak: no response (Could not connect to server), 3 attempts");
    EXPECT_EQ(lines[7], "bytes received: 5000");
    EXPECT_EQ(lines[8].rfind("phases: manifest ", 0), 0u) << lines[8];
    EXPECT_NE(lines[8].find(" ms, verification "), std::string::npos) << lines[8];
    EXPECT_NE(lines[8].find(" ms, downloads "), std::string::npos) << lines[8];
    EXPECT_EQ(lines[9], "end: client started");
}

TEST(RunLog, PatchedFilesSayWhatWasReusedAndFetched) {
    RunReport report = reportOfARunWithAGivenUpFile();
    report.downloads.patched = {
        {"data/big.pak", 268000000, 3500000, 4, ""},
        {"data/other.pak", 0, 70000000, 2, "not patched: the chunk index could not be fetched"}};
    const std::vector<std::string> lines = linesOf(formatRunEntry(report));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[7], "patched: data/big.pak: 268000000 bytes reused, 3500000 bytes fetched, 4 requests");
    EXPECT_EQ(lines[8],
              "patched: data/other.pak: 0 bytes reused, 70000000 bytes fetched, 2 requests, not patched: the chunk "
              "index could not be fetched");
    EXPECT_EQ(lines[9], "bytes received: 5000");
}

// A run that ends before its files are known says so, and says nothing of files.
TEST(RunLog, RunWithoutAManifestHasNoFileLines) {
    RunReport report;
    report.version = "1.0.0";
    report.manifestUrl = "https://cdn.example.org/production/list.xml";
    report.manifestOutcome = describeTransfer(0, "Could not resolve hostname", 0) + ", not used";
    report.startPhase("manifest");
    report.finish("no usable manifest, client not started");
    const std::vector<std::string> lines = linesOf(formatRunEntry(report));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "manifest outcome: no response (Could not resolve hostname), not used");
    EXPECT_EQ(lines[3].rfind("phases: manifest ", 0), 0u);
    EXPECT_EQ(lines[4], "end: no usable manifest, client not started");
}

TEST(RunLog, TextFromOutsideStaysOnItsLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data/level1.pak", "data/level1.pak"},
        {"", ""},
        {"a\nb", "a\\x0ab"},
        {"a\r\n== forged run\nend: client started", "a\\x0d\\x0a== forged run\\x0aend: client started"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"back\\slash\\x0a", "back\\\\slash\\\\x0a"},  // an escape cannot be forged by writing one
        {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pak", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pak"},  // UTF-8 stays
        {"nel\xc2\x85x", "nel\\xc2\\x85x"},                                      // C1 control (next line)
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},  // line and paragraph separators
        {"rlo\xe2\x80\xaekap.exe", "rlo\\xe2\\x80\\xaekap.exe"},                 // right-to-left override
        {"isolate\xe2\x81\xa6x", "isolate\\xe2\\x81\\xa6x"},
        {"dash\xe2\x80\x94ok", "dash\xe2\x80\x94ok"},  // a printable neighbour stays
        {"cut\xc2", "cut\\xc2"},                       // a lone lead byte at the end
        {"csi\x9b"
         "2J",
         "csi\\x9b2J"},                         // a lone C1 byte (CSI to a C1-aware terminal)
        {"latin1 caf\xe9", "latin1 caf\\xe9"},  // bytes that are not UTF-8
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"rlm\xe2\x80\x8f"
         "exe.txt",
         "rlm\\xe2\\x80\\x8fexe.txt"},  // direction marks
        {"lrm\xe2\x80\x8ex", "lrm\\xe2\\x80\\x8ex"},
        {"alm\xd8\x9cx", "alm\\xd8\\x9cx"},
        {"four\xf0\x9f\x8e\xae", "four\xf0\x9f\x8e\xae"},  // a four-byte character stays
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(escapeLogText(text), expected) << text;

    EXPECT_EQ(escapeLogText(std::string(1000, 'p'), 10), "pppppppppp...");
    EXPECT_EQ(escapeLogText("abcdefgh\n", 10), "abcdefgh...");  // an escape is never cut in half
}

TEST(RunLog, ManifestUrlLosesWhatMayCarryCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.example.org/production/list.xml", "https://cdn.example.org/production/list.xml"},
        {"https://user:secret@cdn.example.org/production/list.xml", "https://***@cdn.example.org/production/list.xml"},
        {"https://user@cdn.example.org:8443/p/list.xml", "https://***@cdn.example.org:8443/p/list.xml"},
        {"https://a@b@cdn.example.org/list.xml", "https://***@cdn.example.org/list.xml"},
        {"https://cdn.example.org/p/list.xml?token=secret", "https://cdn.example.org/p/list.xml?***"},
        {"https://cdn.example.org/p/list.xml#secret", "https://cdn.example.org/p/list.xml?***"},
        {"https://cdn.example.org?sig=secret", "https://cdn.example.org?***"},
        {"https://u:p@cdn.example.org/a?b=c", "https://***@cdn.example.org/a?***"},
        {"https://cdn.example.org/mail@home/list.xml", "https://cdn.example.org/mail@home/list.xml"},  // @ in the path
        {"http://127.0.0.1:41877/production/list.xml", "http://127.0.0.1:41877/production/list.xml"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(redactUrl(url), expected) << url;

    RunReport report;
    report.manifestUrl = "https://user:hunter2@cdn.example.org/production/list.xml?key=s3cret";
    const std::string entry = formatRunEntry(report);
    EXPECT_EQ(entry.find("hunter2"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
}

// A forged line in a path stays inside its own line: the log still has one run.
TEST(RunLog, HostilePathsCannotForgeARun) {
    RunReport report = reportOfARunWithAGivenUpFile();
    report.downloads.givenUp.push_back({"x\n== 2020-01-01 00:00:00 UTC, version 9\nend: client started", 3, 404, ""});
    report.finish("Fail: cannot open x\n== forged");
    const std::string entry = formatRunEntry(report);
    EXPECT_EQ(headings(entry).size(), 1u) << entry;
    EXPECT_EQ(headings(appendBounded(entry, entry)).size(), 2u);
}

// However many files are given up and however long their names, one run's
// entry fits the log's bound.
TEST(RunLog, OneRunsEntryIsBoundedWhateverTheManifest) {
    RunReport report = reportOfARunWithAGivenUpFile();
    report.downloads.givenUp.clear();
    for (int i = 0; i < 5000; ++i)
        report.downloads.givenUp.push_back({std::string(3000, 'p') + std::to_string(i), 3, 0, std::string(3000, 'e')});
    report.manifestUrl = "https://cdn.example.org/" + std::string(100000, 'u');
    const std::string entry = formatRunEntry(report);
    EXPECT_LE(entry.size(), RunLogMaxBytes);
    EXPECT_NE(entry.find("given up: and " + std::to_string(5000 - RunLogMaxGivenUpListed) + " more\n"),
              std::string::npos);
    const std::string ending = "\nend: client started\n";
    EXPECT_EQ(entry.compare(entry.size() - ending.size(), ending.size(), ending), 0)
        << entry.substr(entry.size() - 200);
}

// Over many runs the file keeps the newest ones, the oldest dropped first,
// within both bounds: ten small runs, or as many large ones as fit the bytes.
TEST(RunLog, KeepsTheNewestRunsWithinItsBound) {
    test::TempDir temp;
    const std::string log = (temp / "updater.log").string();
    for (const std::size_t givenUpPerRun : {std::size_t(0), RunLogMaxGivenUpListed}) {
        fs::remove(log);
        for (int run = 1; run <= 25; ++run) {
            RunReport report = reportOfARunWithAGivenUpFile();
            report.version = "run-" + std::to_string(run);
            report.downloads.givenUp.assign(givenUpPerRun, {std::string(300, 'g'), 3, 503, std::string(300, 'e')});
            ASSERT_TRUE(writeRunLog(log, formatRunEntry(report)));

            const std::string text = test::readFile(log);
            EXPECT_LE(text.size(), RunLogMaxBytes);
            const std::vector<std::string> runs = headings(text);
            ASSERT_FALSE(runs.empty());
            EXPECT_LE(runs.size(), RunLogMaxRuns);
            // The kept runs are the newest, in order, ending with this one.
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const std::string expected = ", version run-" + std::to_string(run - int(runs.size()) + 1 + int(i));
                EXPECT_EQ(runs[i].substr(runs[i].size() - expected.size()), expected) << text;
            }
            if (run >= 10) {
                if (givenUpPerRun == 0) {
                    EXPECT_EQ(runs.size(), RunLogMaxRuns);
                } else {
                    EXPECT_GE(runs.size(), 2u);
                }
            }
        }
        EXPECT_FALSE(fs::exists(log + ".new"));
    }
}

// What is before the first run (a damaged log, or someone else's file at the
// name) is not carried over; a log cut in the middle of a run keeps its runs.
TEST(RunLog, OnlyRunsAreCarriedOver) {
    const std::string entry = formatRunEntry(reportOfARunWithAGivenUpFile());
    EXPECT_EQ(appendBounded("", entry), entry);
    EXPECT_EQ(appendBounded("root:$6$secret:19000:0:99999:7:::\n", entry), entry);
    EXPECT_EQ(appendBounded("no newline at the end", entry), entry);
    EXPECT_EQ(appendBounded(entry + "phases: cut short", entry), entry + "phases: cut short\n" + entry);
    EXPECT_EQ(headings(appendBounded(entry, entry, 1)).size(), 1u);
}

TEST(RunLog, ALinkAtTheLogsNameIsReplacedNeverFollowed) {
    test::TempDir temp;
    const std::string log = (temp / "updater.log").string();
    const std::string entry = formatRunEntry(reportOfARunWithAGivenUpFile());
    test::writeFile(log + ".new", "left by a run that ended while writing");
#ifndef _WIN32
    // What the link points at is neither written nor read into the log.
    const std::string secret = "== 2020-01-01 00:00:00 UTC, a secret that looks like a run\n";
    test::writeFile(temp / "elsewhere", secret);
    fs::create_symlink(temp / "elsewhere", log);
#endif
    ASSERT_TRUE(writeRunLog(log, entry));
    EXPECT_EQ(test::readFile(log), entry);
    EXPECT_FALSE(fs::exists(log + ".new"));
#ifndef _WIN32
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_EQ(test::readFile(temp / "elsewhere"), secret);

    // A FIFO at the name is never opened for reading (that would block the run).
    fs::remove(log);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    ASSERT_TRUE(writeRunLog(log, entry));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(test::readFile(log), entry);
#endif
    // A log that cannot be written is reported, never thrown.
    EXPECT_FALSE(writeRunLog((temp / "no-such-folder/updater.log").string(), entry));
}

}  // namespace
}  // namespace corvane
