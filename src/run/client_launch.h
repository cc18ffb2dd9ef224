// The last step of a run: put the launch token into the environment, start the
// client and wait 1500 ms; the process then ends (in main).
#pragma once

#include <string>

namespace corvane {

// Failures (variable not set, client missing) are not examined.
void launchClient();

// The client executable's path as a DownloadSet key (forward-slash form).
std::string clientExecutablePath();

}  // namespace corvane
