// MD5 digest of a local file as 32 lower-case hexadecimal characters: the text
// the manifest's hash attribute must hold for a file to count as current.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace corvane {

// Reads the whole file through Crypto++'s FileSource chain. Throws
// CryptoPP::FileStore::OpenErr when the file cannot be opened (a directory
// included) and CryptoPP::FileStore::ReadErr when a read fails. Reentrant.
std::string computeFileDigest(std::string path);

// The same for a file that may be missing: nullopt when nothing exists at the
// path, or when what is there is not a regular file (a link, never followed; a
// FIFO, socket or device, never read). A directory throws the open error. Saves
// the verification a separate existence check per file; every other outcome
// (something there that cannot be opened or read) throws as above, the
// system's reason after the library's text ("...: Is a directory").
// With `stamp`, also the stamp of the file read, from the handle that read it
// (platform::stampOfOpenFile) before and after the read: nothing when the two
// differ (the file changed while it was read) or could not be taken.
std::optional<std::string> computeFileDigestIfPresent(const std::string& path,
                                                      std::optional<platform::FileStamp>* stamp = nullptr);

}  // namespace corvane
