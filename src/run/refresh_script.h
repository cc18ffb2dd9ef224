// The text of the script that sets the progress bar's width: pure text, no
// window, so that it can be checked (and fuzzed) alone.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The percent as a default-formatted stream number, computed in single
// precision: 0 of 5 "0", 1 of 3 "33.3333", 5 of 8 "62.5", 1 of 2000000 "5e-05".
std::string formatPercent(std::int32_t finished, std::int32_t total);

// The refresh script for the given counters.
std::string refreshScript(std::int32_t finished, std::int32_t total);

}  // namespace corvane
