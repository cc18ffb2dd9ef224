// The launch token the client checks: tick count XOR mask, as upper-case hex
// without leading zeros; XXH64 of that text with the seed; minus the offset
// modulo 2^64; in decimal.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct TokenConstants {
    std::uint32_t mask;
    std::uint64_t seed;
    std::uint64_t offset;
};

// The constants this build was configured with.
TokenConstants deploymentTokenConstants();

// The token's number for one tick count.
std::uint64_t launchTokenValue(std::uint32_t tickCount, const TokenConstants& constants);

// The token's text: the number in decimal, 1 to 20 digits.
std::string launchTokenText(std::uint32_t tickCount, const TokenConstants& constants);

}  // namespace corvane
