/*
 * Wraps a script in one reserved string: 12 characters before it, 6 after.
 */
#include "window/script_text.h"

namespace corvane {

std::string wrapScript(const char* script) {
    std::string text;
    text.reserve(std::char_traits<char>::length(script) + 18);
    text += "(function(){";
    text += script;
    text += ";})();";
    return text;
}

}  // namespace corvane
