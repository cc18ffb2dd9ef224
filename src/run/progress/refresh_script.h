// The text of the script that refreshes the progress page: the bar's width and
// the line beneath it. Pure text, no window, so that it can be checked (and
// fuzzed) alone.
#pragma once

#include <cstdint>
#include <string>

#include "run/progress/transfer_line.h"

namespace corvane {

// The percent as a default-formatted stream number, computed in single
// precision: 0 of 5 "0", 1 of 3 "33.3333", 5 of 8 "62.5", 1 of 2000000 "5e-05".
std::string formatPercent(std::int32_t finished, std::int32_t total);

// The same for bytes received of a total above zero, held between 0 and 100: a
// manifest's size is only a hint, and a body may be longer than it says.
std::string formatBytePercent(std::int64_t received, std::int64_t total);

// The script that sets the bar to the percent (a number's text).
std::string barScript(const std::string& percent);

// The bar's script for the given counters.
std::string refreshScript(std::int32_t finished, std::int32_t total);

// The script that puts the line's texts into the page; like the bar's, it does
// nothing before the page is there.
std::string transferLineScript(const TransferLine& line);

}  // namespace corvane
