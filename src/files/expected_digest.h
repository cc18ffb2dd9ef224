// What a downloaded body must hash to, as the manifest says it: the record the
// verification pool fills for each path to download and the transfer threads
// check each body against.
#pragma once

#include <cstddef>
#include <string>

#include "files/listed_digest.h"

namespace corvane {

// The digests a body must match (each reads as lower-case hex). An empty md5 means the
// manifest's digest text is not an MD5 in hex (absent, empty, another length or
// other characters): such a body cannot be checked and is installed as it
// comes. sha256 is checked as well when present.
struct ExpectedDigest {
    ListedMd5 md5;
    ListedSha256 sha256;

    bool checkable() const { return !md5.empty(); }

    // From the manifest's texts: each kept, lower-cased, only when it is hex of
    // its digest's length (32 for MD5, 64 for SHA-256), otherwise left empty.
    static ExpectedDigest fromManifest(const std::string& md5Text, const std::string& sha256Text);
};

// Lower-case hex of text when it is exactly `length` hex digits, else "".
std::string normalisedHexDigest(const std::string& text, std::size_t length);

}  // namespace corvane
