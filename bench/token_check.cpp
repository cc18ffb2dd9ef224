// Benchmark (not part of the test command): the cost of the client's launch-token
// check over a 10,000 ms window, for the worst case (no tick matches: every
// tick of the window is tried).
#include <corvane/launch_token_check.h>

#include <chrono>
#include <cstdio>

int main() {
    const corvane::LaunchTokenConstants constants{0x5A17C3E9u, 0x27D4EB2F165667C5ull, 0x1B873593CC9E2D51ull};
    const int rounds = 200;
    int valid = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // "1" is never a token of these ticks, so the whole window is searched.
        valid += corvane::checkLaunchToken("1", constants, 10000, 123456789u + static_cast<unsigned>(i)) ==
                 corvane::LaunchTokenVerdict::valid;
    }
    double perCheck =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("full 10,000 ms window search: %.1f us per check (%.1f ns per tick)%s\n", perCheck,
                perCheck * 1000 / 10001, valid != 0 ? " [unexpected match]" : "");
    return 0;
}
