// The digest chain: HashFilter(MD5) -> HexEncoder(lower case) -> StringSink, fed
// from the file in large sequential reads. Crypto++'s own FileSource reads
// through a stream in small blocks and loses about a third of the hash rate on
// large files; the chain and its output are the same.
#include "verify/file_digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "files/content_chunker.h"
#include "files/side_feed.h"
#include "platform/platform.h"

namespace corvane {
namespace {

// Most files of a release are small: they are read through a buffer on the
// stack. Only a file that fills it gets the large heap buffer, left
// uninitialised, since zero-filling a megabyte per file costs more than hashing
// a small one. Both live in the call: a thread_local buffer would be destroyed
// at thread exit, which MinGW runs after the workers have been counted
// as done.
constexpr std::size_t FirstBlock = 64u << 10;
constexpr std::size_t ReadBlock = 1u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The library's error, with the system's reason after its own text: the
// "Fail" box then says why ("Permission denied", "Input/output error").
template <typename Error>
[[noreturn]] void throwWithReason(Error error, const std::error_code& why) {
    if (why) error.SetWhat(std::string(error.what()) + ": " + why.message());
    throw error;
}

// Reads up to `size` bytes; false at the end of the file.
bool readInto(std::FILE* file, CryptoPP::byte* buffer, std::size_t size, CryptoPP::HashFilter& filter) {
    errno = 0;
    const std::size_t count = std::fread(buffer, 1, size, file);
    if (count > 0) filter.Put(buffer, count);
    if (count == size) return true;
    if (std::ferror(file))
        throwWithReason(CryptoPP::FileStore::ReadErr(), std::error_code(errno, std::generic_category()));
    return false;
}

// Hashes an open file.
std::string digestOf(std::FILE* file) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::string result;
    CryptoPP::Weak1::MD5 hash;
    CryptoPP::HashFilter filter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), false, 0, ":", ""),
                                false, -1);
    CryptoPP::byte first[FirstBlock];
    if (readInto(file, first, sizeof first, filter)) {
        const std::unique_ptr<CryptoPP::byte[]> buffer(new CryptoPP::byte[ReadBlock]);
        while (readInto(file, buffer.get(), ReadBlock, filter)) {}
    }
    filter.MessageEnd();
    return result;
}

// Reads up to `size` bytes and hashes them; the bytes read. Throws ReadErr
// when the read fails.
std::size_t readSome(std::FILE* file, CryptoPP::byte* buffer, std::size_t size, CryptoPP::HashFilter& filter) {
    errno = 0;
    const std::size_t count = std::fread(buffer, 1, size, file);
    if (count > 0) filter.Put(buffer, count);
    if (count < size && std::ferror(file))
        throwWithReason(CryptoPP::FileStore::ReadErr(), std::error_code(errno, std::generic_category()));
    return count;
}

// Bytes go to the MD5 on its own thread in blocks of this size, and at most
// this much waits: the reading thread waits for the hash rather than hold
// more. Room for one of the cutter's reads (4 MiB): with less, the MD5 runs
// dry while the worker cuts what it read, and the two take the time of both
// again (the MD5 is the slower: about 1.3 ms a MiB here, the cut 0.8).
constexpr std::size_t SideBlockBytes = 256u << 10;
constexpr std::size_t SideQueueLimit = 4u << 20;

// Hashes and cuts exactly `size` bytes in one read, as digestOfSize hashes
// them; the chunks go to cut.
std::optional<std::string> digestAndCutOfSize(std::FILE* file, std::uint64_t size, OldCut& cut) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::string result;
    CryptoPP::Weak1::MD5 hash;
    CryptoPP::HashFilter filter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), false, 0, ":", ""),
                                false, -1);
    std::uint64_t read = 0;
    static const bool spareCore = platform::usableCoreCount() >= 2;
    // The MD5 on a thread of its own: the cut (a gear hash and a SHA-256 of
    // every chunk) and the MD5 then take about the time of the slower of the
    // two, not of both.
    std::unique_ptr<SideFeed> side;
    if (spareCore) {
        try {
            side = std::make_unique<SideFeed>(
                [&filter](const std::uint8_t* piece, std::size_t length) { filter.Put(piece, length); }, SideBlockBytes,
                SideQueueLimit);
        } catch (...) {
            // No thread (or no memory): the MD5 goes on here.
        }
    }
    errno = 0;
    const bool whole = chunkStream(
        file, cut.params,
        [&cut](std::uint64_t offset, std::uint32_t length, const ChunkHash& chunk) {
            cut.chunks.push_back(OldCutChunk{chunk, length, offset});
        },
        [&](const std::uint8_t* data, std::size_t length) {
            if (side) {
                side->put(data, length);
            } else {
                filter.Put(data, length);
            }
            read += length;
        },
        size);
    const int readError = errno;
    if (side) side->finish();
    if (!whole) throwWithReason(CryptoPP::FileStore::ReadErr(), std::error_code(readError, std::generic_category()));
    CryptoPP::byte probe = 0;
    if (read != size || readSome(file, &probe, 1, filter) != 0) {
        cut.chunks.clear();
        return std::nullopt;  // it shrank or grew: what was read is not the file
    }
    filter.MessageEnd();
    return result;
}

}  // namespace

std::optional<std::string> digestOfSize(std::FILE* file, std::uint64_t size) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::string result;
    CryptoPP::Weak1::MD5 hash;
    CryptoPP::HashFilter filter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), false, 0, ":", ""),
                                false, -1);
    CryptoPP::byte first[FirstBlock];
    std::unique_ptr<CryptoPP::byte[]> buffer;
    std::uint64_t left = size;
    while (left > 0) {
        if (!buffer && left > FirstBlock && size - left >= FirstBlock) buffer.reset(new CryptoPP::byte[ReadBlock]);
        CryptoPP::byte* const into = buffer ? buffer.get() : first;
        const std::size_t room = buffer ? ReadBlock : FirstBlock;
        const std::size_t want = left < room ? static_cast<std::size_t>(left) : room;
        const std::size_t got = readSome(file, into, want, filter);
        if (got < want) return std::nullopt;  // it ended early: it shrank
        left -= got;
    }
    // One byte more than it had: it grew, and what was hashed is not the file.
    CryptoPP::byte probe = 0;
    if (readSome(file, &probe, 1, filter) != 0) return std::nullopt;
    filter.MessageEnd();
    return result;
}

ListedFileDigest digestOfListedFile(const platform::FolderHandle& folder, const std::string& name,
                                    const std::string& localPath, std::optional<std::uint64_t> listedSize,
                                    std::optional<platform::FileStamp>* stamp, std::uint64_t otherSizesUpTo,
                                    OldCut* cut) {
    std::FILE* opened = nullptr;
    std::error_code why;
    switch (folder.openForReading(name, &opened, &why)) {
        case platform::ReadOpen::opened:
            break;
        // Reading through a link could reach anything (a link to /dev/zero is
        // read for ever, one to a folder only root may read tells its files),
        // and a FIFO blocks the open: such a name is stale as it stands, and
        // installation replaces it.
        case platform::ReadOpen::missing:
        case platform::ReadOpen::notRegular:
            return {};
        // Something there that cannot be read: the run cannot tell whether it
        // is current.
        case platform::ReadOpen::directory:
        case platform::ReadOpen::failed:
            throwWithReason(CryptoPP::FileStore::OpenErr(localPath), why);
    }
    std::unique_ptr<std::FILE, FileCloser> file(opened);
    ListedFileDigest found;
    found.regularFile = true;
    // The stamp of what is read, never of what a name leads to later.
    errno = 0;
    const std::optional<platform::FileStamp> before = platform::stampOfOpenFile(file.get());
    if (!before)
        throwWithReason(CryptoPP::FileStore::ReadErr(), std::error_code(errno ? errno : EIO, std::generic_category()));
    if (stamp != nullptr) *stamp = before;
    if (listedSize && *listedSize != before->size && before->size > otherSizesUpTo) return found;
    const bool cutToo = cut != nullptr && listedSize && *listedSize == before->size;
    found.digest = cutToo ? digestAndCutOfSize(file.get(), before->size, *cut) : digestOfSize(file.get(), before->size);
    const std::optional<platform::FileStamp> after = platform::stampOfOpenFile(file.get());
    if (stamp != nullptr && *stamp != after) stamp->reset();
    if (cutToo) {
        if (!found.digest || !after || *after != *before) {
            cut->chunks.clear();
        } else {
            cut->stamp = *before;
        }
    }
    return found;
}

std::string computeFileDigest(std::string path) {
    std::unique_ptr<std::FILE, FileCloser> file(platform::openFileForReading(path));
    if (!file) throw CryptoPP::FileStore::OpenErr(path);
    return digestOf(file.get());
}

std::optional<std::string> computeFileDigestIfPresent(const std::string& path,
                                                      std::optional<platform::FileStamp>* stamp) {
    std::FILE* opened = nullptr;
    std::error_code why;
    switch (platform::openRegularFileForReading(path, &opened, &why)) {
        case platform::ReadOpen::opened: {
            std::unique_ptr<std::FILE, FileCloser> file(opened);
            if (stamp == nullptr) return digestOf(file.get());
            // The stamp of what is read, never of what a name leads to later.
            *stamp = platform::stampOfOpenFile(file.get());
            std::string digest = digestOf(file.get());
            if (*stamp != platform::stampOfOpenFile(file.get())) stamp->reset();
            return digest;
        }
        // The open already says "missing" for most files of a fresh install.
        case platform::ReadOpen::missing:
        // Reading through a link could reach anything (a link to /dev/zero is
        // read for ever), and a FIFO blocks the open: such a name is stale as
        // it stands, and installation replaces it.
        case platform::ReadOpen::notRegular:
            return std::nullopt;
        // Something there that cannot be read: the run cannot tell whether it
        // is current.
        case platform::ReadOpen::directory:
        case platform::ReadOpen::failed:
            break;
    }
    throwWithReason(CryptoPP::FileStore::OpenErr(path), why);
}

}  // namespace corvane
