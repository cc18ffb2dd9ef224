// Downloads that break off are continued, not started again: the spool keeps
// what arrived, the next request asks for the rest under the first response's
// validator, and the digest decides in every case.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/expected_digest.h"
#include "files/install_folder.h"
#include "files/spool_file.h"
#include "install/file_installer.h"
#include "loopback_server.h"
#include "net/http_request.h"
#include "net/transfer_counters.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;

constexpr std::size_t BodyBytes = 6u << 20;  // beyond the size under which bodies are fetched whole

std::string makeBody(unsigned seed) {
    std::string body(BodyBytes, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + seed + (i >> 11)) & 0xFF);
    return body;
}

// A file on a server that answers ranges as a static file server does: a Range
// with a matching If-Range (or none) gets a 206 of the rest; anything else
// the whole file. The first whole answer can be cut after some bytes.
struct RangeServer {
    LoopbackServer server;
    std::string body = makeBody(1);
    std::string validator = "\"v1\"";
    bool validatorIsDate = false;
    bool honoursRanges = true;
    std::atomic<std::size_t> cutWholeAfter{0};  // 0: never cut
    std::atomic<std::size_t> bytesSent{0};

    RangeServer() {
        server.fallback([this](const RecordedRequest& request) { return answer(request); });
    }

    Reply answer(const RecordedRequest& request) {
        std::vector<std::pair<std::string, std::string>> headers{
            {validatorIsDate ? "Last-Modified" : "ETag", validator}};
        const std::string range = request.header("Range");
        const std::string ifRange = request.header("If-Range");
        unsigned long long from = 0;
        if (honoursRanges && std::sscanf(range.c_str(), "bytes=%llu-", &from) == 1 &&
            (ifRange.empty() || ifRange == validator) && from < body.size()) {
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body.size() - 1) + "/" +
                                                      std::to_string(body.size()));
            bytesSent += body.size() - from;
            return Reply(206, body.substr(from), headers);
        }
        Reply reply(200, body, headers);
        if (const std::size_t cut = cutWholeAfter.exchange(0)) {
            reply.cutAfter = cut;
            bytesSent += cut;
        } else {
            bytesSent += body.size();
        }
        return reply;
    }

    std::size_t rangeRequests() const {
        std::size_t count = 0;
        for (const RecordedRequest& request : server.requests()) count += request.hasHeader("Range") ? 1 : 0;
        return count;
    }
};

class Resume : public ::testing::Test {
protected:
    test::TempDir dir;
    test::CurrentDirectory cd{dir.path()};
    RangeServer files;
    const std::string spool = spoolPathFor("big.pak");

    TransferCounters counters;
    std::atomic<bool> announced{false};

    BodyResult fetch() {
        BodyFuture handle = startFileRequest(files.server.url("/big.pak"), 600000, {}, spool,
                                             ExpectedDigest::fromManifest(test::md5Hex(files.body), {}),
                                             TransferReport{&counters, &announced});
        return take(handle);
    }
    std::uint64_t spoolSize() const { return fs::exists(spool) ? fs::file_size(spool) : 0; }
};

// The transfer is cut at a byte; the next request asks for the rest once, under
// the first answer's validator, and the whole body arrives and installs.
TEST_F(Resume, ACutTransferContinuesWithOneRangeRequest) {
    for (const bool date : {false, true}) {
        SCOPED_TRACE(date ? "Last-Modified" : "ETag");
        files.validatorIsDate = date;
        files.validator = date ? "Mon, 14 Dec 2026 10:00:00 GMT" : "\"v1\"";
        files.cutWholeAfter = 2'500'001;
        files.bytesSent = 0;
        EXPECT_FALSE(fetch().hasBody());
        EXPECT_EQ(spoolSize(), 2'500'001u) << "what arrived is kept";
        const std::size_t rangesBefore = files.rangeRequests();
        BodyResult result = fetch();
        ASSERT_TRUE(result.isSpooled()) << result.outcome().statusCode << " " << result.outcome().error << " "
                                        << result.outcome().bytesReceived;
        EXPECT_EQ(files.rangeRequests(), rangesBefore + 1);
        const RecordedRequest last = files.server.requests().back();
        EXPECT_EQ(last.header("Range"), "bytes=2500001-");
        EXPECT_EQ(last.header("If-Range"), files.validator);
        EXPECT_EQ(files.bytesSent.load(), BodyBytes) << "no byte sent twice";
        // The window's figures (they run on over both rounds): every byte
        // received once, the whole length announced once for the path.
        EXPECT_EQ(counters.receivedBytes(), static_cast<std::int64_t>(BodyBytes * (date ? 2 : 1)));
        EXPECT_EQ(counters.announcedBytes.load(), static_cast<std::int64_t>(BodyBytes));
        EXPECT_EQ(result.checkedMd5(), test::md5Hex(files.body));
        EXPECT_EQ(installFile("big.pak", std::move(result)), "big.pak");
        EXPECT_EQ(test::readFile("big.pak"), files.body);
        EXPECT_FALSE(fs::exists(spool));
        EXPECT_FALSE(fs::exists(resumeNotePathFor(spool)));
    }
}

// Whatever the server makes of the range, the right file ends up installed.
TEST_F(Resume, AServerThatIgnoresRangesOrChangedTheFileSendsItWhole) {
    const struct {
        const char* name;
        bool honoursRanges;
        bool fileChanges;
    } cases[] = {{"ranges ignored", false, false}, {"validator changed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.honoursRanges = c.honoursRanges;
        files.body = makeBody(1);
        files.validator = "\"v1\"";
        files.cutWholeAfter = 3'000'000;
        EXPECT_FALSE(fetch().hasBody());
        ASSERT_EQ(spoolSize(), 3'000'000u);
        if (c.fileChanges) {
            files.body = makeBody(2);
            files.validator = "\"v2\"";
        }
        BodyResult result = fetch();
        ASSERT_TRUE(result.isSpooled());
        EXPECT_EQ(test::readFile(spool), files.body) << "started again from its first byte";
        installFile("big.pak", std::move(result));
        EXPECT_EQ(test::readFile("big.pak"), files.body);
    }
}

// Bytes changed in the spool since (a disk fault, a hand): the continued body
// fails its digest, the spool goes, and the next attempt fetches it whole.
TEST_F(Resume, ACorruptedSpoolIsCaughtByTheDigestAndFetchedAgainWhole) {
    files.cutWholeAfter = 4'000'000;
    EXPECT_FALSE(fetch().hasBody());
    {
        std::FILE* file = std::fopen(spool.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 1000, SEEK_SET);
        std::fputc(files.body[1000] ^ 0x55, file);
        std::fclose(file);
    }
    EXPECT_FALSE(fetch().hasBody());
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_FALSE(fs::exists(resumeNotePathFor(spool)));
    BodyResult result = fetch();
    ASSERT_TRUE(result.isSpooled());
    EXPECT_FALSE(files.server.requests().back().hasHeader("Range"));
    installFile("big.pak", std::move(result));
    EXPECT_EQ(test::readFile("big.pak"), files.body);
}

// A quit cancels the transfer: what arrived stays for the next run.
TEST_F(Resume, ACancelledTransferKeepsItsSpoolForTheNextRun) {
    files.cutWholeAfter = 1'000'000;
    files.server.fallback([this](const RecordedRequest& request) {
        Reply reply = files.answer(request);
        if (reply.cutAfter) reply.stallMs = 2000;  // holds the connection open after the first bytes
        return reply;
    });
    BodyFuture handle = startFileRequest(files.server.url("/big.pak"), 600000, {}, spool,
                                         ExpectedDigest::fromManifest(test::md5Hex(files.body), {}));
    while (spoolSize() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handle.cancel();
    EXPECT_FALSE(take(handle).hasBody());
    EXPECT_GT(spoolSize(), 0u);
    EXPECT_TRUE(fs::exists(resumeNotePathFor(spool)));
    BodyResult result = fetch();
    ASSERT_TRUE(result.isSpooled());
    EXPECT_TRUE(files.server.requests().back().hasHeader("Range"));
    EXPECT_EQ(test::readFile(spool), files.body);
}

// A spool at the name that is not the updater's own (a player planted the
// genuine first bytes, or linked a file of theirs or someone else's there, and
// could change it while the rest arrives): never read, never written, removed
// (a link only itself), and the body fetched from its first byte.
TEST_F(Resume, OnlyTheUpdatersOwnSpoolIsContinued) {
    const std::string note = resumeNotePathFor(spool);
    const fs::path outside = dir / "outside.bin";
    const struct {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    } cases[] = {
#ifndef _WIN32
        {"writable by others",
         [&] {
             test::writeFile(spool, files.body.substr(0, 4'000'000));
             fs::permissions(spool, static_cast<fs::perms>(0666));
         },
         false},
        {"writable by its group",
         [&] {
             test::writeFile(spool, files.body.substr(0, 4'000'000));
             fs::permissions(spool, static_cast<fs::perms>(0664));
         },
         false},
        {"owned by another user",
         [&] {
             test::writeFile(spool, files.body.substr(0, 4'000'000));
             ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
         },
         true},
#endif
        {"a hard link to a file elsewhere",
         [&] {
             test::writeFile(outside, files.body.substr(0, 15));
             fs::create_hard_link(outside, spool);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        if (c.needsRoot && ::geteuid() != 0) continue;
#endif
        fs::remove(outside);
        c.plant();
        test::writeFile(note, "corvane-resume 1\n" + files.validator + "\n" + std::to_string(BodyBytes) + "\n");
        const std::size_t rangesBefore = files.rangeRequests();
        BodyResult result = fetch();
        ASSERT_TRUE(result.isSpooled());
        EXPECT_EQ(files.rangeRequests(), rangesBefore) << "fetched whole";
        if (fs::exists(outside)) {
            EXPECT_EQ(test::readFile(outside), files.body.substr(0, 15)) << "never written";
        }
        EXPECT_EQ(installFile("big.pak", std::move(result)), "big.pak");
        EXPECT_EQ(test::readFile("big.pak"), files.body);
        EXPECT_FALSE(fs::exists(spool));
        EXPECT_FALSE(fs::exists(note));
    }
}

// A player plants the genuine first bytes with a note, and writes into the
// spool's name again and again while the rest arrives (once, bytes changed
// after the digest had read them were installed). Run as root, the player as
// nobody: the planted spool is never continued, and the updater's own spool
// is one the player cannot write.
#ifndef _WIN32
TEST_F(Resume, APlayerWritingAtTheSpoolNameNeverChangesWhatIsInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
    fs::permissions(dir.path(), fs::perms::all);  // a folder every player can write
    test::writeFile(spool, files.body.substr(0, 4'000'000));
    test::writeFile(resumeNotePathFor(spool),
                    "corvane-resume 1\n" + files.validator + "\n" + std::to_string(BodyBytes) + "\n");
    ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(resumeNotePathFor(spool).c_str(), 65534, 65534), 0);
    // The rest arrives slowly, so the writer has its chance.
    files.server.fallback([this](const RecordedRequest& request) {
        Reply reply = files.answer(request);
        reply.pieceBytes = 256 * 1024;
        reply.pieceGapMs = 20;
        return reply;
    });
    const std::string path = (dir / spool).string();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Only system calls from here: the child of a process with threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        for (;;) {
            const int fd = ::open(path.c_str(), O_WRONLY);
            if (fd >= 0) {
                (void)!::pwrite(fd, "EVIL", 4, 0);
                ::close(fd);
            }
            ::usleep(500);
        }
    }
    BodyResult result = fetch();
    const std::string installed = result.isSpooled() ? installFile("big.pak", std::move(result)) : std::string();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ASSERT_EQ(installed, "big.pak");
    EXPECT_EQ(test::md5Hex(test::readFile("big.pak")), test::md5Hex(files.body));
}
#endif

// A spool that already holds the whole body (the run ended between the last
// byte and the rename) is checked and installed without a request; one whose
// bytes do not match is dropped and fetched whole.
TEST_F(Resume, ASpoolHoldingTheWholeBodyIsInstalledWithoutARequest) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        std::string bytes = files.body;
        if (damaged) bytes[77] ^= 1;
        test::writeFile(spool, bytes);
        test::writeFile(resumeNotePathFor(spool),
                        "corvane-resume 1\n" + files.validator + "\n" + std::to_string(BodyBytes) + "\n");
        const std::size_t requestsBefore = files.server.requests().size();
        BodyResult result = fetch();
        ASSERT_TRUE(result.isSpooled());
        EXPECT_EQ(files.server.requests().size(), requestsBefore + (damaged ? 1 : 0));
        EXPECT_EQ(result.checkedMd5(), test::md5Hex(files.body));
        EXPECT_EQ(installFile("big.pak", std::move(result)), "big.pak");
        EXPECT_EQ(test::readFile("big.pak"), files.body);
        EXPECT_FALSE(fs::exists(resumeNotePathFor(spool)));
    }
}

// What a run finds of an earlier run's download: only a spool that can be
// continued stays.
TEST_F(Resume, ALeftoverSpoolStaysOnlyWhenItCanBeContinued) {
    const std::string note = resumeNotePathFor(spool);
    const struct {
        const char* name;
        std::string spoolBytes;
        std::string noteText;       // empty: no note
        std::int64_t manifestSize;  // UnlistedSize: the manifest lists none
        bool kept;
    } cases[] = {
        {"continuable", "half", "corvane-resume 1\n\"v1\"\n100\n", UnlistedSize, true},
        {"length unknown", "half", "corvane-resume 1\n\"v1\"\n-\n", UnlistedSize, true},
        {"no note", "half", "", UnlistedSize, false},
        {"note of another format", "half", "corvane-resume 2\n\"v1\"\n100\n", UnlistedSize, false},
        {"validator with a line break", "half", "corvane-resume 1\n\"v1\"\r\n100\n", UnlistedSize, false},
        {"weak validator", "half", "corvane-resume 1\nW/\"v1\"\n100\n", UnlistedSize, false},
        {"longer than the body", "0123456789", "corvane-resume 1\n\"v1\"\n5\n", UnlistedSize, false},
        {"longer than the manifest's size", "0123456789", "corvane-resume 1\n\"v1\"\n100\n", 5, false},
        {"empty spool", "", "corvane-resume 1\n\"v1\"\n100\n", UnlistedSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(spool, c.spoolBytes);
        if (!c.noteText.empty()) test::writeFile(note, c.noteText);
        tidyLeftoverSpool("big.pak", c.manifestSize);
        EXPECT_EQ(fs::exists(spool), c.kept);
        EXPECT_EQ(fs::exists(note), c.kept);
        fs::remove(spool);
        fs::remove(note);
    }
    test::writeFile(note, "corvane-resume 1\n\"v1\"\n100\n");  // a note alone
    tidyLeftoverSpool("big.pak");
    EXPECT_FALSE(fs::exists(note));
}

}  // namespace
}  // namespace corvane
