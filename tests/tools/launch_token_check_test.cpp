// The client's launch-token check (include/corvane/launch_token_check.h) and the
// sample client built on it.
#include <corvane/launch_token_check.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "run/launch_token.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {

// Carries the updater's deployed constants over into the header's own struct, so that the tests
// below check tokens with the values this build issues them with.
LaunchTokenConstants buildConstants() {
    const TokenConstants c = deploymentTokenConstants();
    return {c.mask, c.seed, c.offset};
}

TEST(LaunchTokenCheck, TheHeaderComputesTheUpdatersTokenForEveryTick) {
    const TokenConstants deployed = deploymentTokenConstants();
    const std::vector<TokenConstants> constantSets = {deployed, {0, 0, 0}, {0xFFFFFFFFu, ~0ull, ~0ull}};
    // XORed with the mask, the first five ticks leave 0, 1, 0xF, 0x10 and 0xFFFFFFFF, which is
    // where the number of hex digits changes. They are derived from c.mask so that this holds for
    // each constant set.
    for (const TokenConstants& c : constantSets) {
        // Ticks giving "0", one digit, all eight digits, and the wrap edges.
        for (std::uint32_t tick : {c.mask, c.mask ^ 1u, c.mask ^ 0xFu, c.mask ^ 0x10u, ~c.mask, 0u, 1u, 0x7FFFFFFFu,
                                   0x80000000u, 0xFFFFFFFFu, 123456789u}) {
            EXPECT_EQ(launchTokenValueFor(tick, {c.mask, c.seed, c.offset}), launchTokenValue(tick, c)) << tick;
        }
    }
}

// The window is inclusive at its old end: a token of tick 990 still passes at 1000 with window 10,
// one of 989 does not.
TEST(LaunchTokenCheck, AcceptsExactlyTheTicksOfTheWindow) {
    const LaunchTokenConstants c = buildConstants();
    struct Case {
        std::uint32_t issued, now, window;
        LaunchTokenVerdict verdict;
    };
    // Ages are counted modulo 2^32. From 0xFFFFFFF0 to 5 is 21 ticks, so window 100 accepts and
    // window 20 refuses. A token one tick ahead has the age 0xFFFFFFFF, far outside even a window
    // of 10000.
    const Case cases[] = {
        {1000, 1000, 0, LaunchTokenVerdict::valid},        {990, 1000, 10, LaunchTokenVerdict::valid},
        {989, 1000, 10, LaunchTokenVerdict::noMatch},      // older than the window
        {1001, 1000, 10000, LaunchTokenVerdict::noMatch},  // from the future
        {0xFFFFFFF0u, 5, 100, LaunchTokenVerdict::valid},  // the tick count wrapped in between
        {0xFFFFFFF0u, 5, 20, LaunchTokenVerdict::noMatch}, {0xFFFFFFFFu, 0, 1, LaunchTokenVerdict::valid},
    };
    for (const Case& k : cases) {
        const std::string token = std::to_string(launchTokenValueFor(k.issued, c));
        EXPECT_EQ(checkLaunchToken(token.c_str(), c, k.window, k.now), k.verdict) << k.issued << " at " << k.now;
    }
    // The tick is exactly right here, so only the seed, off by one, can cause the mismatch.
    const std::string token = std::to_string(launchTokenValueFor(500, c));
    EXPECT_EQ(checkLaunchToken(token.c_str(), {c.mask, c.seed + 1, c.offset}, 100, 500), LaunchTokenVerdict::noMatch);
}

TEST(LaunchTokenCheck, OnlyCanonicalDecimalTextIsAToken) {
    const LaunchTokenConstants c = buildConstants();
    EXPECT_EQ(checkLaunchToken(nullptr, c, 10), LaunchTokenVerdict::missing);
    // An empty string counts as malformed, not as missing; only a null pointer is missing.
    // 18446744073709551616 is 2^64, the first value that no longer fits, and the parse below
    // accepts the one before it.
    for (const char* text :
         {"", "007", "-1", "+1", " 1", "1 ", "12a", "0x1F", "18446744073709551616", "99999999999999999999"}) {
        EXPECT_EQ(checkLaunchToken(text, c, 10), LaunchTokenVerdict::malformed) << text;
    }
    std::uint64_t value = 0;
    EXPECT_TRUE(parseLaunchToken("18446744073709551615", value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_TRUE(parseLaunchToken("0", value));
    EXPECT_EQ(value, 0u);
}

TEST(LaunchTokenCheck, TheSampleClientTellsValidFromChangedExpiredAndMissing) {
    const TokenConstants c = deploymentTokenConstants();
    const std::uint32_t now = platform::tickCount();
    const std::string fresh = launchTokenText(now, c);
    // Still a plain decimal number, so the client has to refuse it by its value and not by its
    // form.
    const std::string changed = std::to_string(launchTokenValue(now, c) + 1);
    struct Case {
        const char* name;
        const char* value;  // nullptr: variable not set
        int exitCode;
        std::string firstLine;
    };
    // The expired row has a null value like the missing one, because its token is made inside the
    // loop; the loop tells the two apart by name.
    const Case cases[] = {
        {"fresh", fresh.c_str(), 0, "launch token valid"},
        {"changed", changed.c_str(), 1, "launch token invalid: the launch token is expired or was not issued"},
        {"expired", nullptr, 1, "launch token invalid: the launch token is expired or was not issued"},
        {"missing", nullptr, 1, "launch token invalid: no launch token in the environment"},
        {"malformed", "12ab", 1, "launch token invalid: the launch token is not a decimal number"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ProgramRun run;
        run.arguments = {SAMPLE_CLIENT, "--some-argument"};
        // Made anew for each run, so its age is about 60000 ticks when the client starts. The row
        // holds only while the client's window is shorter than that.
        const std::string expired = launchTokenText(platform::tickCount() - 60000, c);
        if (std::string(k.name) == "expired") {
            run.setVariables[TOKEN_VARIABLE] = expired;
        } else if (k.value != nullptr) {
            run.setVariables[TOKEN_VARIABLE] = k.value;
        } else {
            // Removed explicitly, so that a token in the environment of the test run cannot stand
            // in for the missing one.
            run.unsetVariables.push_back(TOKEN_VARIABLE);
        }
        ProgramResult result = runProgram(run);
        EXPECT_EQ(result.exitCode, k.exitCode);
        // rfind with position 0 tests for a prefix. The two checks after it apply to every row:
        // the client prints its arguments and folder even when it refuses the token.
        EXPECT_EQ(result.out.rfind(k.firstLine, 0), 0u) << result.out;
        EXPECT_NE(result.out.find("argv[1]: --some-argument\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("cwd: "), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace corvane::toolstest
