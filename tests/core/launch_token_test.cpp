/*
 * Recomputes the launch token with XXH64 and compares: the tick is XORed with the first constant,
 * written as hex text, hashed with the second as seed, and reduced by the third.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>

#include "run/launch_token.h"

namespace corvane {
namespace {

TEST(LaunchToken, FollowsTheFormula) {
    const TokenConstants constants{0x0000FFFFu, 7u, 100u};
    // 0x12345678 ^ 0xFFFF = 0x1234A987 -> "1234A987"
    const std::uint64_t hash = XXH64("1234A987", 8, 7u);
    EXPECT_EQ(launchTokenValue(0x12345678u, constants), hash - 100u);
    EXPECT_EQ(launchTokenText(0x12345678u, constants), std::to_string(hash - 100u));
}

TEST(LaunchToken, HexTextHasNoLeadingZerosAndUpperCase) {
    const TokenConstants constants{0u, 0u, 0u};
    const struct {
        std::uint32_t tick;
        const char* text;
    } cases[] = {{0u, "0"}, {0xAu, "A"}, {0x00ABCDEFu, "ABCDEF"}, {0xFFFFFFFFu, "FFFFFFFF"}};
    // With all constants zero the value is the bare hash of the text, so padding "ABCDEF" to eight
    // digits would change it.
    for (const auto& c : cases)
        EXPECT_EQ(launchTokenValue(c.tick, constants), XXH64(c.text, std::strlen(c.text), 0u)) << c.text;
}

TEST(LaunchToken, OffsetLargerThanTheHashWrapsAround) {
    const std::uint64_t hash = XXH64("0", 1, 0u);
    // Subtracting hash + 1 from hash gives -1, which unsigned arithmetic turns into the largest
    // 64-bit value.
    const TokenConstants constants{0u, 0u, hash + 1};
    EXPECT_EQ(launchTokenText(0u, constants), "18446744073709551615");  // 2^64 - 1
}

TEST(LaunchToken, NeighbouringTicksGiveDifferentTokens) {
    const TokenConstants constants = deploymentTokenConstants();
    EXPECT_NE(launchTokenText(1000u, constants), launchTokenText(1001u, constants));
}

}  // namespace
}  // namespace corvane
