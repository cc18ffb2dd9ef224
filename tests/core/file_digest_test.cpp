/*
 * Checks the MD5 digest of files against published values and against a separate helper that
 * hashes the same content in memory. The tests write their files into a temporary folder and cover
 * buffer edges, parallel calls and paths that cannot be read. The plain call throws for a missing
 * file, while the IfPresent variant returns no value for it and still throws when something is
 * there but cannot be read.
 */
#include <gtest/gtest.h>

#include <cryptopp/files.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <future>
#include <vector>

#include "temp_dir.h"
#include "verify/file_digest.h"

namespace corvane {
namespace {
using test::TempDir;
namespace fs = std::filesystem;

TEST(FileDigest, KnownVectors) {
    TempDir dir;
    const struct {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string("\0\r\n\x1a", 4), nullptr},  // binary bytes pass untranslated
    };
    for (const auto& c : cases) {
        const auto path = dir / "f.bin";
        test::writeFile(path, c.content);
        const std::string digest = computeFileDigest(path.string());
        // A case without a literal digest is compared with the helper's result instead.
        EXPECT_EQ(digest, c.digest ? c.digest : test::md5Hex(c.content));
        EXPECT_EQ(digest.size(), 32u);
    }
}

TEST(FileDigest, SizesAroundTheReadBuffersMatchAnIndependentDigest) {
    // The file is read through a 64 KiB buffer, then 1 MiB ones: every size at
    // and around those edges must hash every byte exactly once.
    TempDir dir;
    constexpr std::size_t K = 1024;
    // The last size leaves a partial read at the end: after the first 64 KiB come four full 1 MiB
    // buffers and then 983057 bytes.
    for (const std::size_t size :
         {64 * K - 1, 64 * K, 64 * K + 1, 64 * K + 1024 * K, 64 * K + 1024 * K + 1, 5 * 1024 * K + 17}) {
        std::string content(size, '\0');
        // Bytes depend on their position, so two buffers hashed in the wrong order change the
        // digest, which a file of equal bytes would hide.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        test::writeFile(dir / "big", content);
        EXPECT_EQ(computeFileDigest((dir / "big").string()), test::md5Hex(content)) << size << " bytes";
    }
}

TEST(FileDigest, ParallelCallsAgree) {
    TempDir dir;
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i) {
        // Every file is longer than 64 KiB, so each call reads past the first buffer, and no two
        // files share a digest.
        std::string content(100000 + i * 997, static_cast<char>('a' + i));
        test::writeFile(dir / std::to_string(i), content);
        expected.push_back(test::md5Hex(content));
    }
    // launch::async makes the calls overlap; the default policy could put them off until get() and
    // run them one by one. The index is captured by value because the loop changes it while tasks
    // run.
    std::vector<std::future<std::string>> results;
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 16; ++i)
            results.push_back(std::async(std::launch::async,
                                         [&, i] { return computeFileDigest((dir / std::to_string(i)).string()); }));
    // Each round queues the 16 files in the same order, so result 17 belongs to file 1.
    for (std::size_t k = 0; k < results.size(); ++k) EXPECT_EQ(results[k].get(), expected[k % 16]);
}

TEST(FileDigest, OpenErrorsRaiseTheLibrarysExceptions) {
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    // A try block is used because the message is compared too, and FAIL ends the test if nothing
    // is thrown.
    try {
        computeFileDigest(missing);
        FAIL() << "no exception";
    } catch (const CryptoPP::FileStore::OpenErr& e) {
        EXPECT_EQ(std::string(e.what()), "FileStore: error opening file for reading: " + missing);
    }
    // The library's base exception is expected here, so the check holds whether the open or the
    // first read fails.
    EXPECT_THROW(computeFileDigest(dir.path().string()), CryptoPP::Exception);  // a directory
}

TEST(FileDigest, IfPresentTellsMissingFromUnreadable) {
    TempDir dir;
    test::writeFile(dir / "here.txt", "abc");
    test::writeFile(dir / "file", "not a folder");
    EXPECT_EQ(computeFileDigestIfPresent((dir / "here.txt").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(computeFileDigestIfPresent((dir / "missing").string()), std::nullopt);
    EXPECT_EQ(computeFileDigestIfPresent((dir / "file" / "below").string()), std::nullopt);  // as exists() says
    EXPECT_THROW(computeFileDigestIfPresent(dir.path().string()), CryptoPP::Exception);      // a directory
#ifndef _WIN32
    // With the system's reason, for the "Fail" text.
    try {
        // Nothing here fails if no exception comes; the EXPECT_THROW above already covers that,
        // and this block only compares the text.
        computeFileDigestIfPresent(dir.path().string());
    } catch (const CryptoPP::FileStore::OpenErr& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FileStore: error opening file for reading: " + dir.path().string() + ": Is a directory");
    }
    if (::geteuid() != 0) {  // root reads anything
        test::writeFile(dir / "locked.txt", "secret");
        fs::permissions(dir / "locked.txt", fs::perms::none);
        EXPECT_THROW(computeFileDigestIfPresent((dir / "locked.txt").string()), CryptoPP::FileStore::OpenErr);
    }
#endif
}

}  // namespace
}  // namespace corvane
