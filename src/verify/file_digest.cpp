// The Crypto++ chain of the file digest: FileSource -> HashFilter(MD5) ->
// HexEncoder(lower case) -> StringSink.
#include "verify/file_digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

namespace corvane {

std::string computeFileDigest(std::string path) {
    std::string result;
    CryptoPP::Weak1::MD5 hash;
    // The source owns the filters attached to it and deletes them with itself.
    CryptoPP::FileSource source(
        path.c_str(), true,
        new CryptoPP::HashFilter(hash,
                                 new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), false, 0, ":", ""),
                                 false, -1),
        true);
    return result;
}

}  // namespace corvane
