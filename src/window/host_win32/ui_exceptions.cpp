#include "window/host_win32/ui_exceptions.h"

namespace corvane {
namespace {

// UI thread only: window procedures and the control's calls into the site all
// run on the thread that created the window.
std::exception_ptr Held;

}  // namespace

void holdUiException() noexcept {
    if (!Held) Held = std::current_exception();
}

void rethrowHeldUiException() {
    if (!Held) return;
    std::exception_ptr thrown = Held;
    Held = nullptr;
    std::rethrow_exception(thrown);
}

}  // namespace corvane
