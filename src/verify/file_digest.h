// MD5 digest of a local file as 32 lower-case hexadecimal characters: the text
// the manifest's hash attribute must hold for a file to count as current.
#pragma once

#include <string>

namespace corvane {

// Reads the whole file through Crypto++'s FileSource chain. Throws
// CryptoPP::FileStore::OpenErr when the file cannot be opened (a directory
// included) and CryptoPP::FileStore::ReadErr when a read fails. Reentrant.
std::string computeFileDigest(std::string path);

}  // namespace corvane
