// What the Windows side's file calls share between its units: the install
// tree's folder handles stamp and read files through handles they open
// themselves, judged exactly as the calls by path judge theirs.
#pragma once

#include <windows.h>

#include <optional>

#include "platform/platform.h"

namespace corvane::platform {

// The stamp of a regular file open as `file` (any access that reads its
// attributes), with its update sequence number when the volume keeps one;
// nothing for a folder, a name surrogate, or metadata that cannot be read.
std::optional<FileStamp> stampOfFileHandle(HANDLE file);

// True when both handles are open on one file (volume and file index).
bool sameFile(HANDLE a, HANDLE b);

}  // namespace corvane::platform
