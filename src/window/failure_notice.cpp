/*
 * Reports a failure by dialog, falling back to standard error.
 */
#include <cstdio>

#include "window/browser_window.h"

namespace corvane {

void showFailure(const char* text) {
    if (showFailureDialog(text)) return;
    std::fprintf(stderr, "Fail: %s\n", text);
}

}  // namespace corvane
