/*
 * Scans the arguments after the program name for flags; matching is exact and case-sensitive.
 */
#include "run/run_options.h"

#include <cstring>

namespace corvane {

RunOptions parseRunOptions(int argc, const char* const* argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        // strcmp must not be given null.
        if (argv[i] != nullptr && std::strcmp(argv[i], "--verify-all") == 0) options.verifyAll = true;
    }
    return options;
}

}  // namespace corvane
