#include <gtest/gtest.h>

#include "run/progress_report.h"
#include "window/script_text.h"

namespace corvane {
namespace {

TEST(ProgressReport, PercentIsADefaultFormattedSinglePrecisionNumber) {
    const struct {
        std::int32_t finished, total;
        const char* text;
    } cases[] = {{0, 5, "0"},       {1, 3, "33.3333"},     {5, 8, "62.5"},
                 {1, 1, "100"},     {1, 2000000, "5e-05"}, {2, 3, "66.6667"},
                 {1, 7, "14.2857"}, {999, 1000, "99.9"},   {1, 1000000, "0.0001"}};
    for (const auto& c : cases) EXPECT_EQ(formatPercent(c.finished, c.total), c.text) << c.finished << "/" << c.total;
}

TEST(ProgressReport, RefreshScriptText) {
    EXPECT_EQ(
        refreshScript(1, 3),
        "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = 33.3333 + '%';");
}

TEST(ScriptText, WrapsAsAFunctionBody) {
    EXPECT_EQ(wrapScript("return 1"), "(function(){return 1;})();");
    EXPECT_EQ(wrapScript(""), "(function(){;})();");
}

}  // namespace
}  // namespace corvane
