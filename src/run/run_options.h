// What the command line may ask of a run. Arguments the updater does not know
// are ignored: a launcher may pass its own.
#pragma once

namespace corvane {

struct RunOptions {
    // --verify-all: hash every file regardless of the verification record, and
    // write the record anew.
    bool verifyAll = false;
};

RunOptions parseRunOptions(int argc, const char* const* argv);

}  // namespace corvane
