/*
 * Derives the token by hashing the masked tick count's hex text and shifting the hash in 64-bit
 * arithmetic.
 */
#include "run/launch_token.h"

#include <xxhash.h>

#include <cstdio>

#include "literals/deployment.h"

namespace corvane {

TokenConstants deploymentTokenConstants() {
    return {deployment::tokenMask(), deployment::tokenSeed(), deployment::tokenOffset()};
}

std::uint64_t launchTokenValue(std::uint32_t tickCount, const TokenConstants& constants) {
    // 32 bits need at most eight hex digits, plus the NUL.
    char hex[9];
    int length = std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(tickCount ^ constants.mask));
    // Only the digits are hashed, without the NUL. The unsigned subtraction wraps: a hash of 2
    // less an offset of 5 gives 2^64 - 3.
    return XXH64(hex, static_cast<std::size_t>(length), constants.seed) - constants.offset;
}

std::string launchTokenText(std::uint32_t tickCount, const TokenConstants& constants) {
    return std::to_string(launchTokenValue(tickCount, constants));
}

}  // namespace corvane
