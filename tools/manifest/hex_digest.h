// Digests as the manifest writes them: lower-case hex, through the updater's
// own writer so that what is published reads back as the updater compares it.
#pragma once

#include <cryptopp/cryptlib.h>

#include <string>

#include "files/listed_digest.h"

namespace corvane::tools {

// The hex of what hash has taken in so far; the hash starts over after it.
template <typename Hash>
std::string finalHex(Hash& hash) {
    CryptoPP::byte digest[Hash::DIGESTSIZE];
    hash.Final(digest);
    return hexOfDigest(digest, sizeof digest);
}

// The hex of Hash over bytes.
template <typename Hash>
std::string hexOf(const std::string& bytes) {
    Hash hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return finalHex(hash);
}

}  // namespace corvane::tools
