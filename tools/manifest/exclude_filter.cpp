/*
 * Tests a path against shell wildcard patterns; the first match excludes it, and no patterns
 * exclude nothing.
 */
#include "exclude_filter.h"

#include <fnmatch.h>

namespace corvane::tools {

bool ExcludeFilter::excludes(const std::string& relativePath) const {
    for (const std::string& pattern : patterns_) {
        // Without FNM_PATHNAME, "*" also matches "/", so "*.log" excludes "a/b.log".
        if (fnmatch(pattern.c_str(), relativePath.c_str(), 0) == 0) return true;
    }
    return false;
}

}  // namespace corvane::tools
