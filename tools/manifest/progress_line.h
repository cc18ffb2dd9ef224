// One self-overwriting status line on a terminal's standard error.
#pragma once

#include <string>

namespace corvane::tools {

class ProgressLine {
public:
    // Active only when standard error is a terminal; otherwise every call does
    // nothing, so logs and pipes stay quiet.
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Replaces the line's text. Never throws.
    void show(const std::string& text);
    // Removes the line. Never throws.
    void clear();

private:
    bool active_;
    bool shown_ = false;
};

}  // namespace corvane::tools
