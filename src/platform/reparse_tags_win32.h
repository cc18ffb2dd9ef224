// Which reparse points redirect a name. Symbolic links, junctions and the like
// (the name surrogates) make a name stand for another file: the updater never
// goes through them. Every other reparse point (a cloud storage placeholder, a
// deduplicated or compressed file, a projected file) is kept by a file system
// filter for the file at that very name, and is read as that file.
#pragma once

#include <windows.h>

namespace corvane::platform {

// True when an entry with these attributes and reparse tag (as
// FILE_ATTRIBUTE_TAG_INFO gives them) stands for another name. Never throws.
inline bool redirectsName(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

}  // namespace corvane::platform
