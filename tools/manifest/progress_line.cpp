#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace corvane::tools {

ProgressLine::ProgressLine() : active_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(const std::string& text) {
    if (!active_) return;
    // Carriage return, text, then erase whatever a longer earlier text left.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::clear() {
    if (!active_ || !shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace corvane::tools
