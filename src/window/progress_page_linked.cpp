// The progress page of the Linux program: the script linked into it (Windows
// loads resource 108 instead).
#include "window/browser_window.h"

// An empty text means no page.
extern const char UpdaterProgressPage[];

namespace corvane {

const char* loadProgressPage() { return UpdaterProgressPage[0] != '\0' ? UpdaterProgressPage : nullptr; }

}  // namespace corvane
