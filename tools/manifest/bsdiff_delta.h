// The bsdiff kind of delta (the layout in patch/bsdiff_delta.h): the old
// file's suffix array by libdivsufsort, then bsdiff's scan for approximate
// matches, its blocks each compressed by zstd.
#pragma once

#include <string>

namespace corvane::tools {

// The delta that turns base (not empty) into target, its blocks compressed
// at `level`. Reproducible: the same inputs give the same bytes. Memory: the
// suffix array (four bytes per old byte) and the blocks, beside both files.
// Throws std::runtime_error when the compressor fails.
std::string bsdiffDeltaOf(const std::string& base, const std::string& target, int level);

}  // namespace corvane::tools
