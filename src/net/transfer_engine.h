// The transfer threads (two on a machine with two cores or more, else one) drive
// every HTTP transfer of the process, each through one libcurl multi handle, the
// way curl's own --parallel does: no thread and no poll set per request, and a
// finished transfer leaves its connection in its thread's cache for the next.
// Each transfer still has its own easy handle, settings and cookies.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace corvane {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// An easy handle with every option set, and what to do once libcurl reports it
// done. finish runs exactly once, on its transfer thread, and must not throw;
// the handle is cleaned up after it returns.
struct Transfer {
    CurlEasy handle;
    std::function<void(CURL*, CURLcode)> finish;
};

// Hands a transfer to the next transfer thread in turn (started on first use).
// Throws std::system_error when a thread cannot be started; the transfer is then
// dropped without finish being called.
void runTransfer(Transfer transfer);

}  // namespace corvane
