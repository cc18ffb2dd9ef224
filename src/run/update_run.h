// The update run: the one-shot sequence from the channel to the client launch.
#pragma once

#include "run/run_options.h"

namespace corvane {

// Constructing an Updater performs the whole run. It returns only through exit
// path B (the manifest is not a well-formed document); every other way ends the
// process: the launch, the "Fail" handler, or a quit while downloading.
class Updater {
public:
    explicit Updater(const RunOptions& options = {});
};

// The run object, set as the run's first act.
extern Updater* RunObject;

}  // namespace corvane
