#include <gtest/gtest.h>

#include <cryptopp/files.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "bytes_read.h"
#include "temp_dir.h"
#include "verify/verification_pool.h"
#include "verify/verification_record.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Runs the real pool in dir over the entries and returns DownloadSet.
DownloadSet verify(const std::vector<FileEntry>& entries, const std::string& baseUrl = "http://h/c/") {
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue.assign(entries.begin(), entries.end());
    shared->baseUrl = baseUrl;
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    EXPECT_TRUE(shared->pendingQueue.empty());
    EXPECT_EQ(shared->workersDone.load(), VerificationWorkerCount);
    return std::move(shared->downloadSet);
}

// The same with a record, the shared state kept for what the workers counted.
std::shared_ptr<VerificationShared> verifyWith(VerificationRecord* record, const std::vector<FileEntry>& entries,
                                               decltype(VerificationShared::beforeCut) beforeCut = {}) {
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue.assign(entries.begin(), entries.end());
    shared->baseUrl = "http://h/c/";
    shared->record = record;
    shared->beforeCut = std::move(beforeCut);
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    return shared;
}

std::vector<std::string> keysOf(const DownloadSet& set) {
    std::vector<std::string> keys;
    for (const std::string& key : set) keys.push_back(key);
    return keys;
}

TEST(VerificationPool, EmptyQueueGivesEmptySet) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    EXPECT_TRUE(verify({}).empty());
}

TEST(VerificationPool, RecordsMissingAndDifferingFilesOnly) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("current.txt", "same");
    test::writeFile("stale.txt", "old");
    test::writeFile("upper.txt", "same");
    const std::string same = test::md5Hex("same");
    std::string upper = same;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    DownloadSet set = verify({{"current.txt", same},
                              {"stale.txt", same},
                              {"missing.txt", same},
                              {"upper.txt", upper},
                              {"current.txt", " " + same}});
    const DownloadSet expected("http://h/c/", {"current.txt", "missing.txt", "stale.txt", "upper.txt"});
    EXPECT_EQ(set, expected);
    EXPECT_EQ(test::readFile("stale.txt"), "old");  // left in place until installation
}

TEST(VerificationPool, CreatesMissingDirectoriesOnlyForFilesToDownload) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("keep/ok.bin", "x");
    DownloadSet set = verify({{"keep/ok.bin", test::md5Hex("x")}, {"a/b/c/new.bin", "h"}, {"x\\y\\z.bin", "h"}});
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    EXPECT_FALSE(fs::exists("a/b/c/new.bin"));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_directory("x/y"));  // backslashes are separators locally too
#endif
    EXPECT_EQ(set.count("a/b/c/new.bin"), 1u);
    EXPECT_EQ(set.count("x/y/z.bin"), 1u);
    EXPECT_EQ(set.count("keep/ok.bin"), 0u);
}

TEST(VerificationPool, BackslashAndSlashFormsShareOneEntry) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("sub/f.txt", "content");
    const std::string digest = test::md5Hex("content");
    EXPECT_TRUE(verify({{"sub\\f.txt", digest}}).empty());  // same local file on Linux
    DownloadSet set = verify({{"d\\g.txt", "h"}, {"d/g.txt", "h"}});
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(*set.begin(), "d/g.txt");
    EXPECT_EQ(set.urlOf(*set.begin()), "http://h/c/d/g.txt");
}

TEST(VerificationPool, UnsafePathsAreSkippedAndNothingIsCreatedForThem) {
    TempDir dir;
    fs::create_directory(dir / "install");
    test::CurrentDirectory cd(dir / "install");
    DownloadSet set = verify({{"../outside/evil.dll", "h"},
                              {"..\\outside2\\evil.dll", "h"},
                              {"/tmp/corvane-abs/evil", "h"},
                              {"C:\\evil", "h"},
                              {"fine/ok.txt", "h"}});
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.count("fine/ok.txt"), 1u);
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists(dir / "outside2"));
    EXPECT_FALSE(fs::exists("/tmp/corvane-abs"));
}

#ifndef _WIN32
// No link on the way is followed, not even one that stays inside: a link is
// nothing a release makes, and following it is how a swapped one would lead out.
TEST(VerificationPool, FolderLinksSkipTheEntryAndCreateNothingThere) {
    TempDir dir;
    TempDir outside;
    fs::create_directory(dir / "install");
    test::CurrentDirectory cd(dir / "install");
    fs::create_directory_symlink(outside.path(), "mods");
    fs::create_directory("real");
    fs::create_directory_symlink(fs::absolute("real"), "inside-link");
    DownloadSet set = verify({{"mods/new/evil.dll", "h"}, {"inside-link/ok.dll", "h"}, {"real/ok.dll", "h"}});
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.count("real/ok.dll"), 1u);
    EXPECT_FALSE(fs::exists(outside / "new"));
}

// What is not a regular file is stale as it stands and never opened: a link
// (to /dev/zero it would be read for ever), a FIFO (the open would block), a
// socket. A folder listed as a file still fails the run.
TEST(VerificationPool, OnlyRegularFilesAreReadEverythingElseIsStale) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("target.txt", "same");
    const std::string same = test::md5Hex("same");
    fs::create_symlink("/dev/zero", "zero.pak");
    fs::create_symlink("target.txt", "link.txt");  // even a link to the very content
    ASSERT_EQ(mkfifo("pipe.pak", 0600), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "socket.pak");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    DownloadSet set = verify(
        {{"zero.pak", same}, {"link.txt", same}, {"pipe.pak", same}, {"socket.pak", same}, {"target.txt", same}});
    close(listener);
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.count("target.txt"), 0u);

    fs::create_directory("folder.pak");
    EXPECT_THROW(verify({{"folder.pak", same}}), CryptoPP::FileStore::OpenErr);
}

using test::bytesReadSoFar;

// A listed folder that a player replaced by a link to a folder only root may
// read: what is there is never looked at, read or recorded, whether or not the
// record holds the entry (a look by name in it would stat through the link).
// The entries are skipped, never current, never downloaded.
TEST(VerificationPool, NothingUnderAListedFolderThatLeadsAwayIsReadOrRecorded) {
    const std::string release = "the release's bytes";
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "the record holds the linked file's stamp" : "the record holds nothing of it");
        TempDir dir;
        TempDir vault;
        test::writeFile(vault / "game.dat", release);  // hashed, it would pass for current
        test::writeFile(vault / "secret.dat", "only root may read this");
        fs::create_directory(dir / "install");
        test::CurrentDirectory cd(dir / "install");
        test::writeFile("top.dat", "top");
        fs::create_directory_symlink(vault.path(), "data");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // settled: a hashed file is noted

        VerificationRecord record;
        if (recorded) {
            // What a look by path through the link would find and match.
            const auto vaultStamp = [&] { return platform::stampOfRegularFile((vault / "game.dat").string()); };
            FileObservation observation = record.observe("data/game.dat", vaultStamp);
            observation.stamp = vaultStamp();
            observation.observedAt = platform::fileClockNow() + 60 * 1000000000LL;
            record.note("data/game.dat", observation, test::md5Hex(release));
            ASSERT_TRUE(record.save("record.bin"));
        }
        const std::unique_ptr<VerificationRecord> loaded = VerificationRecord::load("record.bin");
        ASSERT_EQ(loaded->loadedEntries().size(), recorded ? 1u : 0u);
        const auto shared = verifyWith(loaded.get(), {{"data/game.dat", test::md5Hex(release)},
                                                      {"data/secret.dat", test::md5Hex("anything")},
                                                      {"top.dat", test::md5Hex("top")}});
        EXPECT_TRUE(shared->downloadSet.empty()) << keysOf(shared->downloadSet).front();
        EXPECT_EQ(shared->skippedCount.load(), 2);
        EXPECT_EQ(shared->currentCount.load(), 1);
        const auto noted = loaded->notedEntries();
        EXPECT_EQ(noted.size(), 1u);
        EXPECT_EQ(noted.count("top.dat"), 1u);
        EXPECT_EQ(noted.count("data/game.dat"), 0u);
        EXPECT_EQ(noted.count("data/secret.dat"), 0u);
    }
}

// A file that lists a chunk index and that the record does not vouch for is
// cut in the same read that hashes it, with the default parameters, and its
// patch takes those chunks; not when every file is hashed anyway (no record,
// or --verify-all), nor a file the digest finds current, nor one of another
// size (never read).
TEST(VerificationPool, AStaleFileWithAChunkIndexIsCutInTheReadThatHashesIt) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    const std::string oldBytes = test::randomBytes(600000, 3);
    const std::string index(64, 'c');
    test::writeFile("stale.pak", oldBytes);
    test::writeFile("current.pak", oldBytes);
    test::writeFile("shorter.pak", oldBytes);
    const std::vector<FileEntry> entries = {
        {"stale.pak", test::md5Hex("the new release"), "", static_cast<std::int64_t>(oldBytes.size()), index},
        {"current.pak", test::md5Hex(oldBytes), "", static_cast<std::int64_t>(oldBytes.size()), index},
        {"shorter.pak", test::md5Hex("the new release"), "", static_cast<std::int64_t>(oldBytes.size() + 1), index},
    };
    std::vector<OldCutChunk> expected;
    {
        std::FILE* file = std::fopen("stale.pak", "rb");
        ASSERT_NE(file, nullptr);
        chunkStream(file, defaultChunkParams(), [&](std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) {
            expected.push_back(OldCutChunk{hash, length, offset});
        });
        std::fclose(file);
    }
    ASSERT_GT(expected.size(), 3u);
    enum class Record { trusted, verifyAll, none };
    for (const Record kind : {Record::trusted, Record::verifyAll, Record::none}) {
        SCOPED_TRACE(kind == Record::trusted ? "a record" : kind == Record::verifyAll ? "--verify-all" : "no record");
        VerificationRecord record;
        record.trustRecordedDigests(kind != Record::verifyAll);
        // Told before each cut, with the listed size, whatever the file turns out to be.
        std::mutex toldLock;
        std::map<std::string, std::uint64_t> told;
        const auto shared = verifyWith(kind == Record::none ? nullptr : &record, entries,
                                       [&](const std::string& key, const FileEntry& entry, std::uint64_t size) {
                                           std::lock_guard<std::mutex> guard(toldLock);
                                           EXPECT_EQ(entry.chunks.hex(), index);
                                           told[key] = size;
                                       });
        using Sizes = std::map<std::string, std::uint64_t>;
        const Sizes cutOnes = {
            {"current.pak", oldBytes.size()}, {"shorter.pak", oldBytes.size() + 1}, {"stale.pak", oldBytes.size()}};
        EXPECT_EQ(told, kind == Record::trusted ? cutOnes : Sizes());
        EXPECT_EQ(keysOf(shared->downloadSet), (std::vector<std::string>{"shorter.pak", "stale.pak"}));
        EXPECT_EQ(shared->patchIndexes.at("shorter.pak").oldCut, nullptr);
        const std::shared_ptr<const OldCut>& cut = shared->patchIndexes.at("stale.pak").oldCut;
        if (kind != Record::trusted) {
            EXPECT_EQ(cut, nullptr);
            continue;
        }
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->stamp, *platform::stampOfRegularFile("stale.pak"));
        ASSERT_EQ(cut->chunks.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(cut->chunks[i].offset, expected[i].offset);
            EXPECT_EQ(cut->chunks[i].length, expected[i].length);
            EXPECT_TRUE(cut->chunks[i].hash == expected[i].hash);
        }
    }
}

// A file whose size is not the listed one is not the release's: it is stale
// as its handle's size tells, not read, and still an old copy to patch from.
// Where no size is listed, the digest decides as before.
TEST(VerificationPool, AFileOfAnotherSizeThanListedIsStaleWithoutARead) {
    struct SizeCase {
        const char* path;
        std::int64_t listed;
        bool current;
    };
    const std::vector<SizeCase> cases = {
        {"same.dat", 3, true},          {"listed-larger.dat", 4, false},      {"listed-smaller.dat", 2, false},
        {"listed-empty.dat", 0, false}, {"unlisted.dat", UnlistedSize, true},
    };
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    std::vector<FileEntry> entries;
    for (const SizeCase& c : cases) {
        test::writeFile(c.path, "abc");  // the bytes the digest names, whatever the listed size
        entries.push_back({c.path, test::md5Hex("abc"), "", c.listed, std::string(64, 'c')});
    }
    for (const bool withRecord : {false, true}) {
        SCOPED_TRACE(withRecord ? "with a record" : "without a record");
        VerificationRecord record;
        const auto shared = verifyWith(withRecord ? &record : nullptr, entries);
        for (const SizeCase& c : cases) {
            EXPECT_EQ(shared->downloadSet.count(c.path), c.current ? 0u : 1u) << c.path;
            if (!c.current) {
                EXPECT_TRUE(shared->patchIndexes.at(c.path).oldFile) << c.path;
            }
        }
    }

    // The player's `truncate -s 16383G` at a listed path of 217,864 bytes:
    // stale at once, its zeros never read, whether the record knew the file
    // before it was grown or not.
    const std::string client = test::randomBytes(217864, 7);
    test::writeFile("client64", client);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // settled: the first run records it
    const std::vector<FileEntry> listed = {{"client64", test::md5Hex(client), "", 217864}};
    VerificationRecord first;
    EXPECT_TRUE(verifyWith(&first, listed)->downloadSet.empty());
    ASSERT_TRUE(first.save("record.bin"));
    fs::resize_file("client64", std::uint64_t{16383} << 30);
    const std::optional<std::uint64_t> before = bytesReadSoFar();
    const std::unique_ptr<VerificationRecord> loaded = VerificationRecord::load("record.bin");
    ASSERT_EQ(loaded->loadedEntries().size(), 1u);
    EXPECT_EQ(keysOf(verifyWith(loaded.get(), listed)->downloadSet), std::vector<std::string>{"client64"});
    VerificationRecord fresh;
    EXPECT_EQ(keysOf(verifyWith(&fresh, listed)->downloadSet), std::vector<std::string>{"client64"});
    EXPECT_EQ(keysOf(verify(listed)), std::vector<std::string>{"client64"});
    // Nor when a delta is listed, for which an earlier version of another
    // size is read: never past the largest base a delta starts from.
    FileEntry withDelta = listed.front();
    withDelta.packed = PackedWays{{}, {DeltaCopy{test::md5Hex("earlier"), {}}}};
    EXPECT_EQ(keysOf(verify({withDelta})), std::vector<std::string>{"client64"});
    if (before) {
        EXPECT_LT(*bytesReadSoFar() - *before, 1u << 20) << "the sparse file's zeros were read";
    }
    EXPECT_TRUE(loaded->notedEntries().empty());
}

// Where no size is listed, a file is read to the size its handle had when it
// was opened, and one that grows meanwhile is stale: a player who keeps
// growing a listed file (here by a mebibyte of holes every tenth of a
// millisecond, far faster than any hash) cannot keep a worker reading.
TEST(VerificationPool, AFileThatGrowsWhileItIsHashedIsStaleAndReadOnlyToItsOpenSize) {
    if (!bytesReadSoFar()) GTEST_SKIP() << "no I/O accounting in /proc/self/io";
    constexpr std::uint64_t Start = 32u << 20;
    constexpr std::uint64_t Cap = std::uint64_t{4} << 30;
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("growing.pak", std::string(Start, '\0'));
    static std::atomic<bool> stop{false};
    static std::thread grower;
    stop = false;
    setBeforeHashingHook([](const std::string& localPath) {
        if (localPath != "growing.pak" || grower.joinable()) return;
        grower = std::thread([] {
            const int fd = ::open("growing.pak", O_WRONLY | O_CLOEXEC);
            for (std::uint64_t size = Start; !stop && size < Cap; size += 1u << 20) {
                if (ftruncate(fd, static_cast<off_t>(size)) != 0) break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            ::close(fd);
        });
    });
    const std::uint64_t before = *bytesReadSoFar();
    VerificationRecord record;
    const auto shared = verifyWith(&record, {{"growing.pak", test::md5Hex(std::string(Start, '\0'))}});
    const std::uint64_t read = *bytesReadSoFar() - before;
    stop = true;
    setBeforeHashingHook(nullptr);
    ASSERT_TRUE(grower.joinable()) << "the file was never hashed";
    grower.join();
    EXPECT_EQ(keysOf(shared->downloadSet), std::vector<std::string>{"growing.pak"});
    EXPECT_TRUE(record.notedEntries().empty());
    EXPECT_LT(read, Start + (256u << 20)) << "the hash went on past the size the file had when it was opened";
}
#endif

// Only a stale entry can have a spool leftover worth removing; current files
// cost no extra call for it.
TEST(VerificationPool, LeftoverSpoolFileOfAKilledRunIsRemovedBesideStaleEntries) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("a.pak", "a");
    test::writeFile("a.pak.corvane-part", "half a download");
    test::writeFile("b.pak.corvane-part", "half b");
    test::writeFile("c.pak", "old c");
    test::writeFile("c.pak.corvane-part", "half c");
    verify({{"a.pak", test::md5Hex("a")}, {"b.pak", "h"}, {"c.pak", "h"}});
    EXPECT_FALSE(fs::exists("b.pak.corvane-part"));
    EXPECT_FALSE(fs::exists("c.pak.corvane-part"));
}

// Spools and notes whose file the manifest no longer lists are removed, in
// every folder that holds a listed file; those of listed files stay for their
// downloads to continue. Only regular files with one link go: a link (and what
// it leads to), a file that also has a name elsewhere, a folder at such a name
// stay as they are. A folder no listed file is in is not looked into.
TEST(VerificationPool, SpoolsAndNotesOfFilesNoLongerListedAreRemoved) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    fs::create_directories("outside");
    test::writeFile("outside/theirs.txt", "not the updater's");
    test::writeFile("a.pak", "a");
    test::writeFile("Mixed.pak", "m");
    test::writeFile("sub/b.pak", "b");
    test::writeFile("skipped.corvane-part", "a file of an old release that listed this name");
    fs::create_directories("folder.pak.corvane-part");
    fs::create_hard_link("outside/theirs.txt", "linked.pak.corvane-part");
#ifndef _WIN32
    fs::create_symlink(fs::absolute("outside/theirs.txt"), "symlinked.pak.corvane-part");
#endif
    const struct {
        std::string path;
        bool stays;
    } cases[] = {
        {"a.pak.corvane-part", true},  // a current file's, left by an earlier run: as before
        {"a.pak.corvane-part.corvane-resume", true},
        {"stale.pak.corvane-part", true},  // continued by this run's download
        {"stale.pak.corvane-part.corvane-resume", true},
        {"a.pak.corvane-part.corvane-part", true},  // the name taken once
        {"dropped.pak.corvane-part", false},
        {"dropped.pak.corvane-part.corvane-resume", false},
        {"dropped.pak.corvane-part.corvane-part", false},
        {"sub/dropped.pak.corvane-part", false},
        {"sub/b.pak.corvane-part", true},
        {"alone.pak.corvane-part.corvane-resume", false},  // a note whose spool is gone
        {"notes.corvane-resume", true},                    // not the shape of a note
        {"gone/x.pak.corvane-part", true},                 // no listed file in the folder
        {"a.pak.corvane-part.bak", true},
#ifdef _WIN32
        {"MIXED.PAK.corvane-part", true},  // Windows takes it for Mixed.pak's
        {"DROPPED.bin.CORVANE-PART", false},
#else
        {"MIXED.PAK.corvane-part", false},
        {"DROPPED.bin.CORVANE-PART", true},  // no working name on Linux
#endif
    };
    for (const auto& c : cases) test::writeFile(c.path, "left " + c.path);
    test::writeFile("stale.pak.corvane-part.corvane-resume", "corvane-resume 1\n\"e\"\n-\n");
    const std::string a = test::md5Hex("a"), b = test::md5Hex("b");
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue = {{"a.pak", a},
                            {"stale.pak", "h"},
                            {"Mixed.pak", test::md5Hex("m")},
                            {"sub\\b.pak", b},
                            {"skipped.corvane-part", "h"},
                            {"../outside/x.pak", "h"}};
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    EXPECT_TRUE(shared->listedSpoolsFound);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
    EXPECT_EQ(test::readFile("skipped.corvane-part"), "a file of an old release that listed this name");
    EXPECT_TRUE(fs::is_directory("folder.pak.corvane-part"));
    EXPECT_TRUE(fs::exists("linked.pak.corvane-part"));
    EXPECT_EQ(test::readFile("outside/theirs.txt"), "not the updater's");
#ifndef _WIN32
    // (MinGW's C runtime reports one link for every file.)
    EXPECT_EQ(fs::hard_link_count("outside/theirs.txt"), 2u);
    EXPECT_TRUE(fs::is_symlink("symlinked.pak.corvane-part"));
#endif

    // Told that no run left spools (the record's word), nobody looks.
    test::writeFile("dropped.pak.corvane-part", "planted after a clean run");
    shared = std::make_shared<VerificationShared>();
    shared->pendingQueue = {{"a.pak", a}};
    shared->findLeftovers = false;
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    EXPECT_TRUE(fs::exists("dropped.pak.corvane-part"));
    EXPECT_FALSE(shared->listedSpoolsFound);
}

// A manifest that lists a name ending with a working suffix beside the file it
// belongs to (hand-made; the tool refuses it): the entry is skipped like an
// unsafe path, so it never shares a working file with another entry, and
// whatever stands under that name is never downloaded over nor read.
TEST(VerificationPool, EntriesNamedLikeWorkingFilesAreSkipped) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    const std::string aside = PLAIN_ASIDE_SUFFIX;
    const PendingQueue entries = {
        {"x.pak", "h"},         {"x.pak.corvane-part", "h"},   {"x.pak.corvane-part.corvane-resume", "h"},
        {"y.pak" + aside, "h"}, {"z.pak.corvane-chunks", "h"}, {"sub\\w.pak.corvane-part", "h"}};
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue = entries;
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    EXPECT_EQ(shared->downloadSet, DownloadSet("", {"x.pak"}));
    EXPECT_EQ(shared->skippedCount.load(), 5);
    EXPECT_EQ(spoolPathFor("x.pak"), "x.pak.corvane-part");
    EXPECT_FALSE(fs::exists("sub"));
}

TEST(VerificationPool, WorkingSuffixesAreComparedAsTheFileSystemComparesNames) {
    const std::string aside = PLAIN_ASIDE_SUFFIX;
    const struct {
        std::string path;
        bool working;
    } cases[] = {
        {"a.bin.corvane-part", true},   {"a.bin.corvane-resume", true},
        {"a.bin.corvane-chunks", true}, {"a.bin" + aside, true},
        {".corvane-part", false},  // the suffix alone is no working name of a file
        {"a.corvane-part.bin", false},  {"a.bin.corvane-par", false},
        {"a.bin.corvane-zst", true},    {"a.bin.0123456789abcdef0123456789abcdef.corvane-delta", true},
#ifdef _WIN32
        {"a.bin.CORVANE-PART", true},   {"a.bin.Corvane-Chunks", true},
#else
        {"a.bin.CORVANE-PART", false},  {"a.bin.Corvane-Chunks", false},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(isWorkingName(c.path), c.working) << c.path;
}

TEST(VerificationPool, ExpectedDigestsFollowTheDownloadSet) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    const std::string md5 = test::md5Hex("new");
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue = {{"a", md5, std::string(64, 'a')}, {"b", upper}, {"c", "not-a-digest"}, {"d", ""}};
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    const ExpectedDigests& digests = shared->expectedDigests;
    ASSERT_EQ(digests.size(), 4u);
    EXPECT_EQ(digests.at("a").md5, md5);
    EXPECT_EQ(digests.at("a").sha256, std::string(64, 'a'));
    EXPECT_EQ(digests.at("b").md5, md5);  // hex digits in any case
    EXPECT_FALSE(digests.at("c").checkable());
    EXPECT_FALSE(digests.at("d").checkable());
}

// Listed sizes go with the stale paths only; a path listed twice keeps what its
// last entry lists, as it keeps that entry's digest.
TEST(VerificationPool, ListedSizesFollowTheDownloadSet) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("current", "current");
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue = {{"current", test::md5Hex("current"), "", 7},
                            {"sized", "h", "", 1234},
                            {"unsized", "h"},
                            {"twice", "h", "", 5},
                            {"twice", "h", "", 6},
                            {"sized-then-not", "h", "", 9},
                            {"sized-then-not", "h"}};
    // One worker's order is the queue's: the later entry of a path is verified last.
    VerificationContext context(shared);
    runVerificationWorker(context);
    shared->downloadSet.settle();  // as waitForVerificationWorkers does once every worker is done
    EXPECT_EQ(shared->downloadSet.size(), 4u);
    EXPECT_EQ(shared->listedSizes, (ListedSizes{{"sized", 1234}, {"twice", 6}}));
}

TEST(VerificationPool, UrlsArePercentEncodedKeysStayRaw) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    DownloadSet set = verify({{"maps/my map#1.pak", "h"}});
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(*set.begin(), "maps/my map#1.pak");
    EXPECT_EQ(set.urlOf(*set.begin()), "http://h/c/maps/my%20map%231.pak");
}

TEST(VerificationPool, ManyFilesAcrossEightWorkers) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    std::vector<FileEntry> entries;
    for (int i = 0; i < 500; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        test::writeFile(name, name);
        entries.push_back({name, i % 3 == 0 ? std::string("stale") : test::md5Hex(name)});
    }
    DownloadSet set = verify(entries);
    EXPECT_EQ(set.size(), 167u);
    for (const std::string& key : set) EXPECT_EQ(set.urlOf(key), "http://h/c/" + key);
}

// A release lists the files of a folder one after another, so the workers meet
// each new folder together; one of them makes it, every file is still listed.
TEST(VerificationPool, NewFoldersMetByAllWorkersAtOnceAreMadeAndEveryFileListed) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    std::vector<FileEntry> entries;
    for (int folder = 0; folder < 120; ++folder) {
        for (int file = 0; file < 9; ++file) {
            entries.push_back(
                {"pack" + std::to_string(folder % 4) + "/chunk" + std::to_string(folder) + "/f" + std::to_string(file),
                 "0123456789abcdef0123456789abcdef"});
        }
    }
    DownloadSet set = verify(entries);
    EXPECT_EQ(set.size(), entries.size());
    for (int folder = 0; folder < 120; ++folder) {
        EXPECT_TRUE(fs::is_directory("pack" + std::to_string(folder % 4) + "/chunk" + std::to_string(folder)));
    }
}

// A worker failure reaches the run after all eight have counted themselves.
TEST(VerificationPool, DirectoryListedAsFileFailsTheRunWithTheDigestError) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    fs::create_directory("adir");
    std::vector<FileEntry> entries;
    for (int i = 0; i < 50; ++i) entries.push_back({"f" + std::to_string(i), "h"});
    entries.push_back({"adir", "h"});
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue.assign(entries.begin(), entries.end());
    startVerificationWorkers(shared);
    EXPECT_THROW(waitForVerificationWorkers(*shared), CryptoPP::Exception);
    EXPECT_EQ(shared->workersDone.load(), VerificationWorkerCount);
    EXPECT_TRUE(shared->pendingQueue.empty());  // the other workers drained the queue
}

}  // namespace
}  // namespace corvane
