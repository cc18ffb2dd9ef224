// MD5 digest of a local file as 32 lower-case hexadecimal characters: the text
// the manifest's hash attribute must hold for a file to count as current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/old_cut.h"
#include "platform/folder_handle.h"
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

// What verification finds at a listed file's name in its open folder.
struct ListedFileDigest {
    // A regular file stands at the name: an old copy a patch may start from.
    bool regularFile = false;
    // Its digest, when it was read whole: nothing when there is no regular
    // file, when its size is not the listed one (it is not read at all), or
    // when it grew or shrank while it was read.
    std::optional<std::string> digest;
};

// The digest of the regular file `name` in `folder`, opened through the folder
// handle, never through a link (platform::FolderHandle::openForReading); a
// link, FIFO, socket or device is never read. The file's size is taken from
// the open handle: a file of another size than `listedSize` (when the
// manifest lists one) is not read, unless it is at most `otherSizesUpTo`
// bytes (an earlier version a delta may start from, whose digest names the
// delta); at most the size the handle reported is ever read. A name holding a
// whole disk's worth of sparse zeros thus costs one fstat.
// With `stamp`, also the stamp of the open handle before the read (nothing
// when it changed during the read). A folder at the name, or a file that
// cannot be opened or read, throws CryptoPP::FileStore::OpenErr or ReadErr
// naming `localPath`, the system's reason after the library's text.
// With `cut`, a file of the listed size is also cut with those parameters in
// the same read (chunkStream): cut->chunks and cut->stamp are then filled
// when the whole file was read unchanged, and left empty otherwise.
ListedFileDigest digestOfListedFile(const platform::FolderHandle& folder, const std::string& name,
                                    const std::string& localPath, std::optional<std::uint64_t> listedSize,
                                    std::optional<platform::FileStamp>* stamp = nullptr,
                                    std::uint64_t otherSizesUpTo = 0, OldCut* cut = nullptr);

// Hashes exactly `size` bytes of an open file from its current position:
// nothing when it ends before them or goes on after them (it changed size
// since `size` was taken). Throws CryptoPP::FileStore::ReadErr when a read
// fails.
std::optional<std::string> digestOfSize(std::FILE* file, std::uint64_t size);

}  // namespace corvane
