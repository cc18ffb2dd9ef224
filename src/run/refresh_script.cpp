/*
 * Computes the bar's width as a percent and wraps it in a script that first checks that the bar
 * exists.
 */
#include "run/refresh_script.h"

#include <locale>
#include <sstream>

namespace corvane {

std::string formatPercent(std::int32_t finished, std::int32_t total) {
    const float percent = static_cast<float>(finished) / static_cast<float>(total) * 100.0f;
    std::ostringstream text;
    // The number goes unquoted into JavaScript, so its decimal mark must be a point whatever the
    // global locale.
    text.imbue(std::locale::classic());
    text << percent;
    return text.str();
}

std::string refreshScript(std::int32_t finished, std::int32_t total) {
    return "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = " +
           formatPercent(finished, total) + " + '%';";
}

}  // namespace corvane
