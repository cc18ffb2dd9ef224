/*
 * Pins the exact script texts that move the progress bar and fill the transfer line. The number
 * formats and the quoting are checked on their own first. The refresh test then sets a run's
 * counters and asks for the whole script twice, with clock times it makes up. Both calls must
 * share one source and one run, because a speed only exists once there is an earlier sample to
 * compare with.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "run/progress/progress_report.h"
#include "run/download/download_state.h"
#include "window/script_text.h"

namespace corvane {
namespace {

// Default stream formatting keeps six significant digits and drops trailing zeros, so 1 of 3 gives
// 33.3333. It turns to an exponent below 0.0001: one in a million is still "0.0001", one in two
// million is "5e-05".
TEST(ProgressReport, PercentIsADefaultFormattedSinglePrecisionNumber) {
    const struct {
        std::int32_t finished, total;
        const char* text;
    } cases[] = {{0, 5, "0"},       {1, 3, "33.3333"},     {5, 8, "62.5"},
                 {1, 1, "100"},     {1, 2000000, "5e-05"}, {2, 3, "66.6667"},
                 {1, 7, "14.2857"}, {999, 1000, "99.9"},   {1, 1000000, "0.0001"}};
    for (const auto& c : cases) EXPECT_EQ(formatPercent(c.finished, c.total), c.text) << c.finished << "/" << c.total;
}

// The percentage stands in the script as a bare number and the page joins the '%' to it, so an
// exponent form such as 5e-05 is still valid there.
TEST(ProgressReport, RefreshScriptText) {
    EXPECT_EQ(
        refreshScript(1, 3),
        "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = 33.3333 + '%';");
}

TEST(ProgressReport, BytePercentIsHeldBetweenNoneAndAll) {
    EXPECT_EQ(formatBytePercent(0, 1000), "0");
    EXPECT_EQ(formatBytePercent(1, 3), "33.3333");
    // Both values are beyond 32 bits. The cast comes before the shift, since shifting a plain int
    // by 40 would be undefined.
    EXPECT_EQ(formatBytePercent(std::int64_t(3) << 40, std::int64_t(4) << 40), "75");
    EXPECT_EQ(formatBytePercent(1500, 1000), "100");  // longer than listed
    EXPECT_EQ(formatBytePercent(-5, 1000), "0");
}

// The fields go out in the order bytes, speed, time left. An empty one is still written, which
// clears the text shown before. Quotes and backslashes are escaped, and a line break becomes a
// space because it would end the script's string literal.
TEST(ProgressReport, LineScriptSetsTheThreeTextsOnceThePageIsThere) {
    EXPECT_EQ(transferLineScript({"1.2 GB of 3.4 GB", "24.5 MB/s", "about 2 min left"}),
              "if(document.getElementById(\"pr_line\")){"
              "document.getElementById(\"pr_bytes\").textContent = \"1.2 GB of 3.4 GB\";"
              "document.getElementById(\"pr_speed\").textContent = \"24.5 MB/s\";"
              "document.getElementById(\"pr_left\").textContent = \"about 2 min left\";}");
    // Quoted for a script string whatever the texts hold.
    EXPECT_EQ(transferLineScript({"a\"b\\c\nd", "", ""}),
              "if(document.getElementById(\"pr_line\")){"
              "document.getElementById(\"pr_bytes\").textContent = \"a\\\"b\\\\c d\";"
              "document.getElementById(\"pr_speed\").textContent = \"\";"
              "document.getElementById(\"pr_left\").textContent = \"\";}");
}

// The whole refresh from the run's counters: which measure the bar takes and
// which parts the line shows.
TEST(ProgressReport, RefreshFromTheRunsCounters) {
    struct Case {
        const char* name;
        std::int32_t paths, finished;
        std::int64_t listed;  // UnknownListedBytes: some path lists no size
        // Bytes count as arrived less discarded: 300 less 200 gives 100 of 400, so 25 and not 75.
        std::int64_t arrived, discarded, announced;
        // An announced total is shown only when this reaches the number of paths: three of four
        // gives none, four of four gives "of 400 B".
        std::int32_t announcedPaths;
        const char* bar;
        TransferLine line;  // speed and time left: see below
    };
    // The row with 150 of 100 bytes tells the two measures apart: one path of two would give 50,
    // while the bytes are held at 100.
    const Case cases[] = {
        {"listed: by bytes", 4, 1, 400, 100, 0, 0, 0, "25", {"100 B of 400 B", "", ""}},
        {"listed: a failed attempt's bytes do not count", 4, 1, 400, 300, 200, 0, 0, "25", {"100 B of 400 B", "", ""}},
        {"listed, longer bodies: the bar stops at the end", 2, 1, 100, 150, 0, 0, 0, "100", {"150 B of 100 B", "", ""}},
        {"listed as empty: by paths", 2, 1, 0, 0, 0, 0, 0, "50", {"0 B of 0 B", "", ""}},
        {"not every path listed: by paths, no total",
         4,
         1,
         UnknownListedBytes,
         100,
         0,
         300,
         3,
         "25",
         {"100 B", "", ""}},
        {"every path announced: a total, the bar still by paths",
         4,
         1,
         UnknownListedBytes,
         100,
         0,
         400,
         4,
         "25",
         {"100 B of 400 B", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadState run;
        // Made before the counters are set, so the refresh has to read them from the run and not
        // from a copy.
        ProgressSource source{run};
        run.DownloadTotal = c.paths;
        run.FinishedCount = c.finished;
        run.ListedBytes = c.listed;
        run.Transfer.arrivedBytes = c.arrived;
        run.Transfer.discardedBytes = c.discarded;
        run.Transfer.announcedBytes = c.announced;
        run.Transfer.announcedPaths = c.announcedPaths;
        // The clock's epoch. Times are passed in, so a second can go by without waiting.
        const TransferRate::Clock::time_point start{};
        // The first refresh knows no speed yet.
        EXPECT_EQ(progressScript(source, start), barScript(c.bar) + transferLineScript(c.line));
        // A second later, at 100 bytes a second, there is one; and a time
        // left when there is a total and something still to come.
        run.Transfer.arrivedBytes += 100;
        const std::string script = progressScript(source, start + std::chrono::seconds(1));
        EXPECT_NE(script.find("\"100 B/s\""), std::string::npos) << script;
        const bool total = c.line.bytes.find(" of ") != std::string::npos;
        // At the second refresh the rows with a total have 200 of 400 bytes, and the other 200
        // take 2 s at 100 B/s. A listed size of 100 or 0 is already reached, so no time is shown.
        // A new row with a total needs 200 bytes left, or a change here.
        const bool left = total && c.listed != 100 && c.listed != 0;
        EXPECT_EQ(script.find("\"about 2 s left\"") != std::string::npos, left) << script;
    }
}

// Inside a function a script may use return. The added semicolon closes a last statement that
// lacks one, and after an empty script it is just an empty statement.
TEST(ScriptText, WrapsAsAFunctionBody) {
    EXPECT_EQ(wrapScript("return 1"), "(function(){return 1;})();");
    EXPECT_EQ(wrapScript(""), "(function(){;})();");
}

}  // namespace
}  // namespace corvane
