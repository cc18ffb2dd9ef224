// The verification record with the real pool over real files. A record is
// forged to claim a digest the file's bytes do not have: a file the pool finds
// current was therefore not read, and a file it lists for download was hashed.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "temp_dir.h"
#include "verify/verification_pool.h"
#include "verify/verification_record.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

const std::string RecordName = "record.bin";
const std::string Claimed = test::md5Hex("what the record claims");

DownloadSet verifyWith(VerificationRecord* record, const std::vector<FileEntry>& entries) {
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue.assign(entries.begin(), entries.end());
    shared->baseUrl = "http://h/";
    shared->record = record;
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    return std::move(shared->downloadSet);
}

std::vector<std::string> keys(const DownloadSet& set) {
    std::vector<std::string> result;
    for (const std::string& key : set) result.push_back(key);
    return result;
}

// Notes the file's real stamp with a digest of our choosing, as if it had been
// hashed long after its last change.
void forge(VerificationRecord& record, const std::string& path, const std::string& digest,
           const std::function<void(platform::FileStamp&)>& alter = {}) {
    FileObservation observation = record.observe(path, [&] { return platform::stampOfRegularFile(path); });
    observation.stamp = platform::stampOfRegularFile(path);
    ASSERT_TRUE(observation.stamp) << path;
    if (alter) alter(*observation.stamp);
    observation.observedAt = platform::fileClockNow() + 60 * 1000000000LL;
    record.note(path, observation, digest);
}

class VerificationRecordTest : public ::testing::Test {
protected:
    TempDir dir;
    test::CurrentDirectory cd{dir.path()};

    // Without stamps that vouch for a file's content no record is kept (a
    // Windows volume without update sequence numbers; Wine answers none).
    void SetUp() override {
        if (!platform::stampsVouchForContent(".")) GTEST_SKIP() << "no update sequence numbers on this volume";
    }
};

// What happens to a file (or to its recorded stamp) after it was recorded, and
// whether the next run must hash it again.
struct Change {
    const char* name;
    std::function<void(const std::string& path)> toFile;
    std::function<void(platform::FileStamp&)> toRecordedStamp;
    bool hashedAgain;
};

TEST_F(VerificationRecordTest, OnlyAFileWhoseSizeTimesAndIdentityAreUnchangedIsTakenFromTheRecord) {
    const std::vector<Change> changes = {
        {"unchanged", {}, {}, false},
        {"content changed, size and modification time restored",
         [](const std::string& path) {
             const fs::file_time_type modified = fs::last_write_time(path);
             test::writeFile(path, "BYTES OF " + path);
             fs::last_write_time(path, modified);
         },
         {},
         true},
        {"replaced by another file of the same size and times",
         [](const std::string& path) {
             test::writeFile(path + ".other", test::readFile(path));
             fs::last_write_time(path + ".other", fs::last_write_time(path));
             fs::rename(path + ".other", path);
         },
         {},
         true},
        {"renamed away and back: only its change time moved",
         [](const std::string& path) {
             fs::rename(path, path + ".away");
             fs::rename(path + ".away", path);
         },
         {},
         true},
        {"removed", [](const std::string& path) { fs::remove(path); }, {}, true},
        {"recorded identity differs", {}, [](platform::FileStamp& s) { ++s.identity; }, true},
        {"recorded volume differs", {}, [](platform::FileStamp& s) { ++s.volume; }, true},
        {"recorded size differs", {}, [](platform::FileStamp& s) { ++s.size; }, true},
        {"recorded change time differs", {}, [](platform::FileStamp& s) { ++s.changed; }, true},
        {"recorded modification time differs", {}, [](platform::FileStamp& s) { --s.modified; }, true},
    };
    std::vector<FileEntry> manifest;
    VerificationRecord forged;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string path = "file" + std::to_string(i) + ".dat";
        test::writeFile(path, "bytes of " + path);
        manifest.push_back({path, Claimed});
        forge(forged, path, Claimed, changes[i].toRecordedStamp);
    }
    ASSERT_TRUE(forged.save(RecordName));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].toFile) changes[i].toFile("file" + std::to_string(i) + ".dat");
    }

    const std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
    const DownloadSet set = verifyWith(record.get(), manifest);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].hashedAgain, set.count("file" + std::to_string(i) + ".dat") == 1) << changes[i].name;
    }

    // --verify-all: the same record, and every file is read.
    const std::unique_ptr<VerificationRecord> untrusted = VerificationRecord::load(RecordName);
    untrusted->trustRecordedDigests(false);
    EXPECT_EQ(verifyWith(untrusted.get(), manifest).size(), changes.size());
}

// The record file changed after it was written: every one is ignored as a
// whole, never an error, and the files are hashed.
TEST_F(VerificationRecordTest, ADamagedForeignOrOlderRecordIsIgnored) {
    test::writeFile("game.dat", "game bytes");
    {
        VerificationRecord forged;
        forge(forged, "game.dat", Claimed);
        ASSERT_TRUE(forged.save(RecordName));
    }
    const std::string good = test::readFile(RecordName);
    const auto withChecksum = [](std::string data) {
        const std::uint64_t sum = XXH64(data.data(), data.size() - 8, 0);
        std::memcpy(&data[data.size() - 8], &sum, 8);  // little-endian hosts
        return data;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x40;
    std::string older = good;
    older[8] = 0;  // the version field
    std::string otherFolder = good;
    otherFolder[24] ^= 1;  // the install folder's identity
    // An entry count far beyond what the bytes after it can hold: refused
    // before anything is reserved for it (loading such a record of 256 MiB
    // once reserved gigabytes and ended the run with bad_alloc).
    std::string hugeCount = good;
    const std::uint64_t count = std::uint64_t{1} << 40;
    std::memcpy(&hugeCount[32], &count, 8);  // little-endian hosts
    std::string countOfTwo = good;
    countOfTwo[32] = 2;

    const std::vector<std::pair<const char*, std::string>> records = {
        {"a byte flipped", flipped},
        {"cut short", good.substr(0, good.size() - 20)},
        {"empty", ""},
        {"not a record", "<files><file hash=\"x\">game.dat</file></files>"},
        {"an older format, checksum intact", withChecksum(older)},
        {"another folder's, checksum intact", withChecksum(otherFolder)},
        {"an entry count beyond its size, checksum intact", withChecksum(hugeCount)},
        {"one entry short of its count, checksum intact", withChecksum(countOfTwo)},
    };
    for (const auto& [name, content] : records) {
        test::writeFile(RecordName, content);
        const std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
        EXPECT_TRUE(record->loadedEntries().empty()) << name;
        EXPECT_EQ(keys(verifyWith(record.get(), {{"game.dat", Claimed}})), std::vector<std::string>{"game.dat"})
            << name;
    }
    test::writeFile(RecordName, good);
    EXPECT_TRUE(verifyWith(VerificationRecord::load(RecordName).get(), {{"game.dat", Claimed}}).empty());
}

// The same record copied into another install folder (a copied game) is that
// folder's no more.
TEST_F(VerificationRecordTest, ARecordCopiedFromAnotherFolderIsIgnored) {
    test::writeFile("a/game.dat", "game bytes");
    {
        test::CurrentDirectory inA(dir / "a");
        VerificationRecord forged;
        forge(forged, "game.dat", Claimed);
        ASSERT_TRUE(forged.save(RecordName));
    }
    fs::create_directories(dir / "b");
    fs::copy_file(dir / "a/game.dat", dir / "b/game.dat");
    fs::copy_file(dir / "a" / RecordName, dir / "b" / RecordName);
    test::CurrentDirectory inB(dir / "b");
    EXPECT_TRUE(VerificationRecord::load(RecordName)->loadedEntries().empty());
}

// What a run writes: digests of the bytes it hashed (the file's own, even when
// the manifest wants another), carried entries of unchanged files, nothing for
// missing files or paths the manifest no longer lists, and nothing for a file
// changed too recently to tell apart from a change made while it was read.
TEST_F(VerificationRecordTest, ARunRecordsOnlyDigestsOfBytesItHashedForPathsStillListed) {
    test::writeFile("current.dat", "current");
    test::writeFile("stale.dat", "stale bytes");
    test::writeFile("dropped.dat", "no longer listed");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    test::writeFile("fresh.dat", "written just now");
    // However slow this machine is, its time stays "just now".
    fs::last_write_time("fresh.dat", fs::file_time_type::clock::now() + std::chrono::seconds(60));
    {
        VerificationRecord previous;
        forge(previous, "dropped.dat", test::md5Hex("no longer listed"));
        ASSERT_TRUE(previous.save(RecordName));
    }
    const std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
    const DownloadSet set = verifyWith(record.get(), {{"current.dat", test::md5Hex("current")},
                                                      {"stale.dat", test::md5Hex("the release's bytes")},
                                                      {"missing.dat", test::md5Hex("x")},
                                                      {"fresh.dat", test::md5Hex("written just now")}});
    EXPECT_EQ(keys(set), (std::vector<std::string>{"missing.dat", "stale.dat"}));
    ASSERT_TRUE(record->save(RecordName));

    const std::unique_ptr<VerificationRecord> next = VerificationRecord::load(RecordName);
    std::map<std::string, std::string> digests;
    for (const auto& [key, entry] : next->loadedEntries()) {
        FileObservation probe = next->observe(key, [&] { return platform::stampOfRegularFile(key); });
        digests[key] = probe.recordedDigest.value_or("stamp differs");
    }
    EXPECT_EQ(digests, (std::map<std::string, std::string>{{"current.dat", test::md5Hex("current")},
                                                           {"stale.dat", test::md5Hex("stale bytes")}}));
}

// A record of many entries is written in pieces; read back, it holds every
// entry with its own stamp and digest, and a damaged copy of it is refused.
TEST_F(VerificationRecordTest, ARecordLargerThanOneWrittenPieceReadsBackWhole) {
    constexpr int Files = 3000;  // about 280 KB of record
    VerificationRecord forged;
    for (int i = 0; i < Files; ++i) {
        const std::string path = "folder" + std::to_string(i % 7) + "-file" + std::to_string(i) + ".dat";
        test::writeFile(path, path);
        forge(forged, path, test::md5Hex(path));
    }
    ASSERT_TRUE(forged.save(RecordName));
    ASSERT_GT(fs::file_size(RecordName), 4u * 64 * 1024);

    const std::unique_ptr<VerificationRecord> loaded = VerificationRecord::load(RecordName);
    ASSERT_EQ(loaded->loadedEntries().size(), static_cast<std::size_t>(Files));
    for (int i = 0; i < Files; i += 97) {
        const std::string path = "folder" + std::to_string(i % 7) + "-file" + std::to_string(i) + ".dat";
        const FileObservation probe = loaded->observe(path, [&] { return platform::stampOfRegularFile(path); });
        EXPECT_EQ(probe.recordedDigest.value_or("none"), test::md5Hex(path)) << path;
    }

    std::string bytes = test::readFile(RecordName);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    test::writeFile(RecordName, bytes);
    EXPECT_TRUE(VerificationRecord::load(RecordName)->loadedEntries().empty());
}

// Many notes without room asked for first, some keys noted twice: each key
// answers with its later note, and only for its own stamp.
TEST_F(VerificationRecordTest, AKeyNotedAgainAnswersWithItsLaterNote) {
    constexpr int Files = 600;
    const auto pathOf = [](int i) { return "d" + std::to_string(i % 5) + "/" + std::to_string(i) + ".dat"; };
    VerificationRecord record;
    for (int i = 0; i < Files; ++i) {
        fs::create_directories("d" + std::to_string(i % 5));
        test::writeFile(pathOf(i), pathOf(i));
        forge(record, pathOf(i), test::md5Hex("first " + pathOf(i)));
    }
    for (int i = 0; i < Files; i += 3) forge(record, pathOf(i), test::md5Hex(pathOf(i)));
    ASSERT_EQ(record.notedEntries().size(), static_cast<std::size_t>(Files));
    for (int i = 0; i < Files; ++i) {
        const std::optional<platform::FileStamp> stamp = platform::stampOfRegularFile(pathOf(i));
        ASSERT_TRUE(stamp);
        const std::string expected = test::md5Hex(i % 3 == 0 ? pathOf(i) : "first " + pathOf(i));
        EXPECT_EQ(record.notedDigestAt(pathOf(i), *stamp).value_or("none"), expected) << pathOf(i);
    }
    const std::optional<platform::FileStamp> first = platform::stampOfRegularFile(pathOf(0));
    EXPECT_FALSE(record.notedDigestAt(pathOf(1), *first));
    EXPECT_FALSE(record.notedDigestAt("unlisted.dat", *first));
}

// The everyday launch finds every file as recorded: the record is left as it
// is. A path the manifest no longer lists makes it written anew.
TEST_F(VerificationRecordTest, ARunThatChangesNothingLeavesTheRecordFileAlone) {
    test::writeFile("a.dat", "a");
    test::writeFile("b.dat", "b");
    {
        VerificationRecord forged;
        forge(forged, "a.dat", test::md5Hex("a"));
        forge(forged, "b.dat", test::md5Hex("b"));
        ASSERT_TRUE(forged.save(RecordName));
    }
    const auto written = platform::stampOfRegularFile(RecordName);
    ASSERT_TRUE(written);
    const std::vector<FileEntry> both = {{"a.dat", test::md5Hex("a")}, {"b.dat", test::md5Hex("b")}};
    std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
    EXPECT_TRUE(verifyWith(record.get(), both).empty());
    ASSERT_TRUE(record->save(RecordName));
    EXPECT_EQ(platform::stampOfRegularFile(RecordName), written);

    record = VerificationRecord::load(RecordName);
    EXPECT_TRUE(verifyWith(record.get(), {both[0]}).empty());
    ASSERT_TRUE(record->save(RecordName));
    EXPECT_NE(platform::stampOfRegularFile(RecordName), written);
    EXPECT_EQ(VerificationRecord::load(RecordName)->loadedEntries().size(), 1u);
}

// Whether the run that wrote the record left spools: only a record that says
// none remain spares the next launch the look for leftovers; the word changes
// the file even when no entry does, and a run about to download learns that
// the file says none (it must say otherwise before its first spool).
TEST_F(VerificationRecordTest, TheRecordSaysWhetherTheRunThatWroteItLeftSpools) {
    test::writeFile("a.dat", "a");
    const std::vector<FileEntry> listed = {{"a.dat", test::md5Hex("a")}};
    EXPECT_TRUE(VerificationRecord::load(RecordName)->spoolsMayRemain());  // none yet

    std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
    forge(*record, "a.dat", test::md5Hex("a"));
    record->noteSpoolsMayRemain(false);
    ASSERT_TRUE(record->save(RecordName));
    EXPECT_FALSE(record->fileSaysNoSpoolsLeft());  // written by this very run

    record = VerificationRecord::load(RecordName);
    EXPECT_FALSE(record->spoolsMayRemain());
    EXPECT_TRUE(record->fileSaysNoSpoolsLeft());
    record->trustRecordedDigests(false);  // --verify-all looks as well
    EXPECT_TRUE(record->spoolsMayRemain());

    record = VerificationRecord::load(RecordName);
    EXPECT_TRUE(verifyWith(record.get(), listed).empty());
    record->noteSpoolsMayRemain(true);
    ASSERT_TRUE(record->save(RecordName));
    record = VerificationRecord::load(RecordName);
    EXPECT_TRUE(record->spoolsMayRemain());
    EXPECT_FALSE(record->fileSaysNoSpoolsLeft());
    EXPECT_EQ(record->loadedEntries().size(), 1u);
}

// A body installed after its digest was checked is recorded once the file has
// settled; a file only just renamed into place is hashed by the next run.
TEST_F(VerificationRecordTest, AnInstalledFileIsRecordedWithItsCheckedDigestOnceSettled) {
    test::writeFile("early.dat", "installed early");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    test::writeFile("late.dat", "installed late");
    fs::last_write_time("late.dat", fs::file_time_type::clock::now() + std::chrono::seconds(60));
    VerificationRecord record;
    record.noteInstalled("early.dat", *platform::stampOfRegularFile("early.dat"), test::md5Hex("installed early"));
    record.noteInstalled("late.dat", *platform::stampOfRegularFile("late.dat"), test::md5Hex("installed late"));
    ASSERT_TRUE(record.save(RecordName));
    const std::unique_ptr<VerificationRecord> loadedRecord = VerificationRecord::load(RecordName);
    const auto loaded = loadedRecord->loadedEntries();
    // The late one is kept only to say the updater installed it: its bytes
    // are hashed again.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_FALSE(loaded.at("early.dat").hashAgain);
    EXPECT_TRUE(loaded.at("late.dat").hashAgain);
    EXPECT_TRUE(loaded.at("late.dat").installed);
    EXPECT_EQ(keys(verifyWith(loadedRecord.get(), {{"early.dat", test::md5Hex("installed early")},
                                                   {"late.dat", test::md5Hex("something else")}})),
              std::vector<std::string>{"late.dat"});
}

// The updater's own installs are marked, and keep the mark across runs while
// they stay as installed; what it only hashed (a player's file, say) is never
// marked. Those marked that a run's manifest no longer names are the dropped.
TEST_F(VerificationRecordTest, FilesTheUpdaterInstalledAndNoLongerListedAreTheDroppedOnes) {
    for (const char* name : {"kept.dat", "dropped.dat", "held.dat", "players.dat"}) test::writeFile(name, name);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    {
        VerificationRecord first;
        for (const char* name : {"kept.dat", "dropped.dat", "held.dat"})
            first.noteInstalled(name, *platform::stampOfRegularFile(name), test::md5Hex(name));
        forge(first, "players.dat", test::md5Hex("players.dat"));
        ASSERT_TRUE(first.save(RecordName));
    }
    const std::unique_ptr<VerificationRecord> second = VerificationRecord::load(RecordName);
    const auto loaded = second->loadedEntries();
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_TRUE(loaded.at("kept.dat").installed);
    EXPECT_FALSE(loaded.at("players.dat").installed);
    EXPECT_TRUE(verifyWith(second.get(), {{"kept.dat", test::md5Hex("kept.dat")}}).empty());
    std::vector<std::string> dropped;
    for (const VerificationRecord::Dropped& file : second->droppedInstalledFiles()) {
        dropped.push_back(file.key);
        EXPECT_EQ(file.stamp, loaded.at(file.key).stamp) << file.key;
        if (file.key == "held.dat") second->keepDropped(file);
    }
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::string>{"dropped.dat", "held.dat"}));
    ASSERT_TRUE(second->save(RecordName));

    // Carried over unchanged: still the updater's. The dropped one that could
    // not go stays for the next run to try; the one that went is forgotten.
    const auto third = VerificationRecord::load(RecordName)->loadedEntries();
    EXPECT_TRUE(third.at("kept.dat").installed);
    EXPECT_TRUE(third.at("held.dat").installed);
    EXPECT_EQ(third.count("dropped.dat"), 0u);
    EXPECT_EQ(third.count("players.dat"), 0u);

    // Changed by the player since: hashed, so no longer the updater's (and not
    // noted at all while its change time is this fresh).
    test::writeFile("kept.dat", "the player's own edit");
    fs::last_write_time("kept.dat", fs::file_time_type::clock::now() - std::chrono::seconds(60));
    const std::unique_ptr<VerificationRecord> fourth = VerificationRecord::load(RecordName);
    verifyWith(fourth.get(), {{"kept.dat", test::md5Hex("kept.dat")}, {"held.dat", test::md5Hex("held.dat")}});
    ASSERT_TRUE(fourth->save(RecordName));
    const auto fifth = VerificationRecord::load(RecordName)->loadedEntries();
    EXPECT_TRUE(fifth.count("kept.dat") == 0 || !fifth.at("kept.dat").installed);
    EXPECT_TRUE(fifth.at("held.dat").installed);

    // --verify-all hashes every file, and an unchanged one stays the updater's.
    const std::unique_ptr<VerificationRecord> sixth = VerificationRecord::load(RecordName);
    sixth->trustRecordedDigests(false);
    verifyWith(sixth.get(), {{"held.dat", test::md5Hex("held.dat")}});
    ASSERT_TRUE(sixth->save(RecordName));
    const auto seventh = VerificationRecord::load(RecordName)->loadedEntries();
    ASSERT_EQ(seventh.count("held.dat"), 1u);
    EXPECT_TRUE(seventh.at("held.dat").installed);
}

// A record of the layout before the mark still vouches for digests, but knows
// of no file the updater installed: nothing of it is ever removed.
TEST_F(VerificationRecordTest, ARecordWithoutTheInstalledMarkLoadsAndDropsNothing) {
    test::writeFile("old.dat", "old bytes");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    {
        VerificationRecord record;
        record.noteInstalled("old.dat", *platform::stampOfRegularFile("old.dat"), Claimed);
        ASSERT_TRUE(record.save(RecordName));
    }
    std::string data = test::readFile(RecordName);
    ASSERT_EQ(data[data.size() - 9], 1);  // the one entry's flags, before the checksum
    data.erase(data.size() - 9, 1);
    data[8] = static_cast<char>(VerificationRecord::UnmarkedFormatVersion);
    const std::uint64_t sum = XXH64(data.data(), data.size() - 8, 0);
    std::memcpy(&data[data.size() - 8], &sum, 8);  // little-endian hosts
    test::writeFile(RecordName, data);

    const std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
    const auto loaded = record->loadedEntries();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(loaded.at("old.dat").installed);
    EXPECT_TRUE(verifyWith(record.get(), {{"other.dat", Claimed}}).size() == 1u);
    EXPECT_TRUE(record->droppedInstalledFiles().empty());
}

// A file or a folder on its way swapped between the look by name and the
// read: the record holds the stamp of the bytes that were hashed, so the file
// that was looked at is hashed again by the next run, never taken as current.
TEST_F(VerificationRecordTest, AFileSwappedBetweenStampAndHashIsNeverRecordedAsCurrent) {
    const std::string genuine = "genuine bytes";
    const std::string tampered = "TAMPERED!!!!!";  // the same size
    static int swaps = 0;
    swaps = 0;
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder swapped" : "file swapped");
        const std::string path = folder ? "data/game.dat" : "game.dat";
        fs::remove_all("data");
        fs::remove_all("parked");
        test::writeFile(path, tampered);
        test::writeFile(folder ? "parked/game.dat" : "parked.dat", genuine);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // both settled
        setBeforeHashingHook(folder ? [](const std::string&) {
            ++swaps;
            fs::rename("data", "tampered-data");
            fs::rename("parked", "data");
        }
                                    : [](const std::string&) {
                                          ++swaps;
                                          fs::rename("game.dat", "tampered.dat");
                                          fs::rename("parked.dat", "game.dat");
                                      });
        std::unique_ptr<VerificationRecord> record = VerificationRecord::load(RecordName);
        EXPECT_TRUE(verifyWith(record.get(), {{path, test::md5Hex(genuine)}}).empty());
        setBeforeHashingHook(nullptr);
        ASSERT_TRUE(record->save(RecordName));
        // The tampered file goes back to the path it was looked at under.
        if (folder) {
            fs::rename("data", "parked");
            fs::rename("tampered-data", "data");
        } else {
            fs::rename("game.dat", "parked.dat");
            fs::rename("tampered.dat", "game.dat");
        }
        record = VerificationRecord::load(RecordName);
        EXPECT_EQ(keys(verifyWith(record.get(), {{path, test::md5Hex(genuine)}})), std::vector<std::string>{path});
        fs::remove(RecordName);
    }
    EXPECT_EQ(swaps, 2);
}

TEST(VerificationRecordSettling, FileTimesCloseToTheObservationAreNotTrusted) {
    constexpr std::int64_t Ms = 1000000;
    const std::int64_t now = 1'800'000'000'000'000'000 + 123'456'789;
    const auto stamp = [](std::int64_t modified, std::int64_t changed) {
        platform::FileStamp s;
        s.modified = modified;
        s.changed = changed;
        return s;
    };
    const std::int64_t whole = 1'800'000'000'000'000'000;
    const std::vector<std::tuple<const char*, platform::FileStamp, std::int64_t, bool>> cases = {
        {"both long before", stamp(now - 5000 * Ms, now - 5000 * Ms), now, true},
        {"changed just before", stamp(now - 5000 * Ms, now - 20 * Ms), now, false},
        {"modified just before", stamp(now - 20 * Ms, now - 5000 * Ms), now, false},
        {"changed after", stamp(now - 5000 * Ms, now + 1), now, false},
        {"whole seconds, one second before", stamp(whole - 1000 * Ms, whole - 1000 * Ms), whole, false},
        {"whole seconds, three seconds before", stamp(whole - 3000 * Ms, whole - 3000 * Ms), whole, true},
    };
    for (const auto& [name, s, observedAt, settled] : cases)
        EXPECT_EQ(settled, stampSettledBefore(s, observedAt)) << name;
}

}  // namespace
}  // namespace corvane
