#include "files/expected_digest.h"

namespace corvane {

std::string normalisedHexDigest(const std::string& text, std::size_t length) {
    if (text.size() != length) return {};
    std::string lower = text;
    for (char& c : lower) {
        // Folding comes first, so the test below has to accept only lower case.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return lower;
}

ExpectedDigest ExpectedDigest::fromManifest(const std::string& md5Text, const std::string& sha256Text) {
    return ExpectedDigest{ListedMd5(md5Text), ListedSha256(sha256Text)};
}

}  // namespace corvane
