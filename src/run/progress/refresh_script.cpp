/*
 * Turns counters and short texts into JavaScript statements. Both percent functions end in the
 * same number formatter, and barScript places that number in its statement unquoted. The line's
 * texts go in as quoted literals instead.
 */
#include "run/progress/refresh_script.h"

#include <algorithm>
#include <locale>
#include <sstream>

namespace corvane {
namespace {

// The classic locale keeps the decimal mark a point: under a global locale with a comma, "33,3333"
// would no longer be one JavaScript number.
std::string defaultFormatted(float percent) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << percent;
    return text.str();
}

// A JavaScript string literal. The line's texts hold only digits, letters,
// spaces, "." and "/", but the quoting does not count on it.
std::string quoted(const std::string& text) {
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // A raw newline would end the literal and break the script, so control characters
            // become spaces.
            literal += ' ';
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

}  // namespace

std::string formatPercent(std::int32_t finished, std::int32_t total) {
    return defaultFormatted(static_cast<float>(finished) / static_cast<float>(total) * 100.0f);
}

std::string formatBytePercent(std::int64_t received, std::int64_t total) {
    // The division is done in double, and the clamp makes 150 received of 100 come out as "100".
    // The total must be above zero.
    const double fraction = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
    return defaultFormatted(static_cast<float>(fraction * 100.0));
}

std::string barScript(const std::string& percent) {
    // The script's own + joins number and sign, so 62.5 becomes the width "62.5%".
    return "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = " + percent +
           " + '%';";
}

std::string refreshScript(std::int32_t finished, std::int32_t total) {
    return barScript(formatPercent(finished, total));
}

std::string transferLineScript(const TransferLine& line) {
    return "if(document.getElementById(\"pr_line\")){document.getElementById(\"pr_bytes\").textContent = " +
           quoted(line.bytes) + ";document.getElementById(\"pr_speed\").textContent = " + quoted(line.speed) +
           ";document.getElementById(\"pr_left\").textContent = " + quoted(line.timeLeft) + ";}";
}

}  // namespace corvane
