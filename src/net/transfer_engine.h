// The transfer threads (one per core the process may use, up to eight) drive
// every HTTP transfer of the process, each through one libcurl multi handle, the
// way curl's own --parallel does: no thread and no poll set per request, and a
// finished transfer leaves its connection in its thread's cache for the next.
// Each transfer still has its own easy handle, settings and cookies.
#pragma once

#include <curl/curl.h>

#include <functional>

namespace corvane {

// A transfer to run: how to make its easy handle, and what to do once libcurl
// reports it done. Both run on the transfer thread (so setting a request's
// options costs the scheduler's thread nothing) and must not throw. open returns
// a handle with every option set, or null when none can be made; finish then
// gets null. finish runs exactly once; the handle is cleaned up after it
// returns.
struct Transfer {
    std::function<CURL*()> open;
    std::function<void(CURL*, CURLcode)> finish;
};

// Hands a transfer to the next transfer thread in turn (started on first use).
// Throws std::system_error when a thread cannot be started; the transfer is then
// dropped without finish being called.
void runTransfer(Transfer transfer);

// Wakes the transfer threads that wait for sockets: each runs a turn, in which
// libcurl calls every transfer's progress callback (where cancellation is seen).
void wakeTransferEngines();

}  // namespace corvane
