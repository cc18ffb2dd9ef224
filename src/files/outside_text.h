// Text that comes from outside (manifest paths, server answers, system
// messages) made safe to show: on one line, with nothing a terminal or a
// viewer would act on. The run log and the "Fail" notice show it the same way.
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

// Control characters (C0, DEL, and the C1 controls, line and paragraph
// separators and direction overrides encoded in UTF-8), bytes that are no
// well-formed UTF-8, and the backslash become \xNN escapes (\\ for the
// backslash itself); everything else stays as it is. Cut to maxBytes of
// output, with "..." at the cut, never inside an escape or a UTF-8 sequence.
// Never throws (apart from allocation).
std::string escapeOutsideText(const std::string& text, std::size_t maxBytes);

}  // namespace corvane
