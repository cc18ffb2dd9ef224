// sample-client: a stand-in for the game client. It checks the launch token the
// updater left in its environment and shows how it was started.
#include <corvane/launch_token_check.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "deployment_settings.h"

namespace {

// How old a token may be when the client checks it.
constexpr std::uint32_t acceptedAgeMs = 10000;

}  // namespace

int main(int argc, char** argv) {
    const corvane::LaunchTokenConstants constants{UPDATER_TOKEN_MASK_VALUE, UPDATER_TOKEN_SEED_VALUE,
                                                  UPDATER_TOKEN_OFFSET_VALUE};
    const char* token = std::getenv(CORVANE_TOKEN_VARIABLE);
    const corvane::LaunchTokenVerdict verdict = corvane::checkLaunchToken(token, constants, acceptedAgeMs);
    if (verdict == corvane::LaunchTokenVerdict::valid) {
        std::printf("launch token valid\n");
    } else {
        std::printf("launch token invalid: %s\n", corvane::describeLaunchTokenVerdict(verdict));
    }
    std::printf("token: %s=%s\n", CORVANE_TOKEN_VARIABLE, token != nullptr ? token : "(not set)");
    for (int i = 0; i < argc; ++i) std::printf("argv[%d]: %s\n", i, argv[i]);
    std::error_code error;
    std::printf("cwd: %s\n", std::filesystem::current_path(error).string().c_str());
    std::fflush(stdout);
    return verdict == corvane::LaunchTokenVerdict::valid ? 0 : 1;
}
