// Exceptions raised by this program's code while a system or browser frame is
// below it on the stack (a window procedure, a COM method called by the
// control). Unwinding through those frames is undefined, so the exception is
// held here and thrown again once the host's operation is back in its own code,
// on the UI thread, from where it reaches the run's top-level handler.
#pragma once

#include <exception>

namespace corvane {

// Keeps the exception being handled; the first one wins until it is thrown again.
void holdUiException() noexcept;

// Throws the held exception, if any, and forgets it.
void rethrowHeldUiException();

}  // namespace corvane
