// The size a manifest entry lists for its file: progress in bytes, and a local
// file of another size is stale without being read. Never used to judge a
// body (the digest does that).
#pragma once

#include <cstdint>

namespace corvane {

// What an entry lists when its size attribute is absent or cannot be read.
inline constexpr std::int64_t UnlistedSize = -1;

// The bytes of a size attribute's value: one to eighteen decimal digits and
// nothing else (no sign, space or exponent), so that any sum of a release's
// sizes stays far inside 64 bits. Anything else is UnlistedSize: a size that
// cannot be read must never stop a run. Never throws.
std::int64_t parseListedSize(const char* text);

}  // namespace corvane
