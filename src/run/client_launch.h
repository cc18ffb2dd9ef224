// The last step of a run: put the launch token into the environment, start the
// client, wait 1500 ms and end the process with exit code 0.
#pragma once

namespace corvane {

// Never returns. Failures (variable not set, client missing) are not examined.
[[noreturn]] void launchClient();

}  // namespace corvane
