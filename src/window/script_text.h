// Texts of the script bridge shared by both window hosts.
#pragma once

#include <string>

namespace corvane {

// "(function(){" + script + ";})();": a script runs as a function body, so its
// var declarations stay local and it may return.
std::string wrapScript(const char* script);

}  // namespace corvane
