// Threads that run until the process ends (the transfer threads, the window's
// ticker). They are kept, never detached: MinGW's thread library now and then
// never runs a thread that is detached right after its start (seen under Wine,
// a few runs in a hundred on a loaded machine), and a transfer thread that never
// runs hangs every download of the run.
#pragma once

#include <functional>

namespace corvane::platform {

// Starts body on a thread of its own that is neither joined nor detached; its
// handle is kept for the life of the process. Throws std::system_error when no
// thread can be started.
void startLifelongThread(std::function<void()> body);

}  // namespace corvane::platform
