// Launch-token check for a game client started by the Corvane updater.
//
// Before it starts the client, the updater puts a token into the client's
// environment: the tick count t of that moment (milliseconds, 32 bits) XOR a
// mask, written as upper-case hex without leading zeros; XXH64 of that text with
// a seed; minus an offset modulo 2^64; in decimal. Mask, seed and offset are the
// deployment's three token constants. The client reads its own tick count (the
// same clock: timeGetTime on Windows, CLOCK_MONOTONIC milliseconds truncated to
// 32 bits on Linux) and accepts the token when some t no older than the accepted
// window gives exactly that text.
//
// Header-only; needs xxHash (xxhash.h, link libxxhash) and, on Windows, winmm.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#ifdef _MSC_VER
#pragma comment(lib, "winmm.lib")
#endif
#else
#include <time.h>
#endif

namespace corvane {

// The deployment's token constants (UPDATER_TOKEN_MASK, _SEED, _OFFSET).
struct LaunchTokenConstants {
    std::uint32_t mask;
    std::uint64_t seed;
    std::uint64_t offset;
};

enum class LaunchTokenVerdict {
    valid,      // issued within the window by an updater with these constants
    missing,    // the variable is not set
    malformed,  // not 1 to 20 decimal digits without leading zeros, or above 2^64-1
    noMatch,    // no tick in the window gives it: expired, altered, or other constants
};

// A short English reason for a verdict, e.g. for a log line. Never throws.
inline const char* describeLaunchTokenVerdict(LaunchTokenVerdict verdict) {
    switch (verdict) {
        case LaunchTokenVerdict::valid:
            return "valid";
        case LaunchTokenVerdict::missing:
            return "no launch token in the environment (not started by the updater)";
        case LaunchTokenVerdict::malformed:
            return "the launch token is not a decimal number";
        case LaunchTokenVerdict::noMatch:
            return "the launch token is expired or was not issued by this deployment's updater";
    }
    return "unknown verdict";
}

// The same millisecond tick count the updater reads. Never throws.
inline std::uint32_t launchTokenClock() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(timeGetTime());
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
#endif
}

// The token's number for one tick count. Never throws.
inline std::uint64_t launchTokenValueFor(std::uint32_t tick, const LaunchTokenConstants& constants) {
    static const char digits[] = "0123456789ABCDEF";
    std::uint32_t value = tick ^ constants.mask;
    char hex[8];
    std::size_t length = 0;
    // Most significant nibble first, leading zeros dropped; zero itself is "0".
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned nibble = (value >> shift) & 15u;
        if (length == 0 && nibble == 0 && shift != 0) continue;
        hex[length++] = digits[nibble];
    }
    return static_cast<std::uint64_t>(XXH64(hex, length, constants.seed)) - constants.offset;
}

// Reads a token's text: 1 to 20 decimal digits, no sign, no leading zero (but
// "0"), at most 2^64-1. False for anything else. Never throws.
inline bool parseLaunchToken(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    if (text[0] == '0' && text[1] != '\0') return false;
    std::uint64_t number = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

// Checks a token's text against the ticks now, now-1, ..., now-windowMs (32-bit
// wrap-around included). About windowMs XXH64 calls of at most 8 bytes: a
// 10,000 ms window costs well under a millisecond. Never throws.
inline LaunchTokenVerdict checkLaunchToken(const char* token, const LaunchTokenConstants& constants,
                                           std::uint32_t windowMs, std::uint32_t now) {
    if (token == nullptr) return LaunchTokenVerdict::missing;
    std::uint64_t value = 0;
    if (!parseLaunchToken(token, value)) return LaunchTokenVerdict::malformed;
    for (std::uint64_t age = 0; age <= windowMs; ++age) {
        if (launchTokenValueFor(now - static_cast<std::uint32_t>(age), constants) == value) {
            return LaunchTokenVerdict::valid;
        }
    }
    return LaunchTokenVerdict::noMatch;
}

// The same against the clock, read now.
inline LaunchTokenVerdict checkLaunchToken(const char* token, const LaunchTokenConstants& constants,
                                           std::uint32_t windowMs) {
    return checkLaunchToken(token, constants, windowMs, launchTokenClock());
}

// The call a client makes at start-up: reads the variable (the deployment's
// UPDATER_TOKEN_VARIABLE, "CVT" by default) from its own environment and checks
// it. Call it early: the token ages from the moment the updater made it.
inline LaunchTokenVerdict checkLaunchTokenEnvironment(const char* variableName, const LaunchTokenConstants& constants,
                                                      std::uint32_t windowMs) {
    return checkLaunchToken(std::getenv(variableName), constants, windowMs);
}

}  // namespace corvane
