// The --exclude patterns: shell globs over release-relative forward-slash paths.
#pragma once

#include <string>
#include <vector>

namespace corvane::tools {

class ExcludeFilter {
public:
    explicit ExcludeFilter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

    // True when a pattern matches the whole path ("*" also crosses "/", so
    // "*.pdb" leaves out every .pdb at any depth). A folder's path matching
    // leaves out everything under it. Never throws.
    bool excludes(const std::string& relativePath) const;

private:
    std::vector<std::string> patterns_;
};

}  // namespace corvane::tools
