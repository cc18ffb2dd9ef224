// The refresh script's number: for any pair of signed 32-bit counters with a
// non-zero total, the text is a JavaScript number literal (an optional minus, no
// locale marks, no "inf" or "nan") close to the true percentage, and the script
// around it is unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "run/progress/refresh_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::int32_t finished = 0;
    std::int32_t total = 0;
    std::memcpy(&finished, data, 4);
    std::memcpy(&total, data + 4, 4);
    if (total == 0) return 0;

    const std::string text = corvane::formatPercent(finished, total);
    static const std::regex jsNumber("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
    FUZZ_CHECK(std::regex_match(text, jsNumber));

    // Single precision and six significant digits: a relative error of about 1e-5.
    const double exact = static_cast<double>(finished) / static_cast<double>(total) * 100.0;
    const double shown = std::strtod(text.c_str(), nullptr);
    FUZZ_CHECK(std::fabs(shown - exact) <= 2e-5 * std::fabs(exact) + 1e-30);

    const std::string script = corvane::refreshScript(finished, total);
    const std::string head =
        "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = ";
    const std::string tail = " + '%';";
    FUZZ_CHECK(script == head + text + tail);
    return 0;
}
