// The last step of a run: put the launch token into the environment, start the
// client and wait 1500 ms; the process then ends (in main).
#pragma once

namespace corvane {

// Failures (variable not set, client missing) are not examined.
void launchClient();

}  // namespace corvane
