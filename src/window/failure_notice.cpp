#include <cstdio>

#include "files/outside_text.h"
#include "window/browser_window.h"

namespace corvane {

void showFailure(const char* text) {
    // The text often carries what a server or a manifest wrote (a path, an
    // answer): shown as text, never as controls for the terminal or the box.
    std::string shown;
    try {
        shown = escapeOutsideText(text != nullptr ? text : "", FailureTextMaxBytes);
    } catch (...) {
        shown = "the reason could not be shown (no memory)";
    }
    if (showFailureDialog(shown.c_str())) return;
    std::fprintf(stderr, "Fail: %s\n", shown.c_str());
}

}  // namespace corvane
