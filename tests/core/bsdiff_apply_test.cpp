// Applying a bsdiff-kind delta: the right file from records that seek back
// and forth, add to old bytes and copy new ones; and each hostile or spoiled
// delta refused without reading outside the old file, writing past the
// listed size or running on. The deltas are built here from explicit
// records, so a case shows exactly the record it is about.
#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patch/bsdiff_delta.h"
#include "temp_dir.h"

namespace corvane {
namespace {

struct Record {
    std::int64_t seek;
    std::uint64_t added;
    std::uint64_t copied;
};

void putNumber(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string packed(const std::string& block) {
    std::string out(ZSTD_compressBound(block.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), block.data(), block.size(), 3));
    return out;
}

std::string controlOf(const std::vector<Record>& records) {
    std::string control;
    for (const Record& r : records) {
        const std::uint64_t magnitude = static_cast<std::uint64_t>(r.seek < 0 ? -r.seek : r.seek);
        putNumber(control, magnitude | (r.seek < 0 ? std::uint64_t{1} << 63 : 0));
        putNumber(control, r.added);
        putNumber(control, r.copied);
    }
    return control;
}

void putVarint(std::string& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    out.push_back(static_cast<char>(value));
}

std::string deltaOfBlocks(std::uint64_t newSize, const std::vector<std::string>& blocks) {
    std::string delta(BsdiffMagic, BsdiffMagicBytes);
    putNumber(delta, newSize);
    for (const std::string& block : blocks) putNumber(delta, block.size());
    for (const std::string& block : blocks) delta += block;
    return delta;
}

// The differences written as the tool writes them: runs of zeros and of
// changed bytes, and the changed bytes.
std::string deltaOf(std::uint64_t newSize, const std::string& control, const std::string& difference,
                    const std::string& extra) {
    std::string runs;
    std::string changed;
    for (std::size_t at = 0; at < difference.size();) {
        std::size_t zeros = at;
        while (zeros < difference.size() && difference[zeros] == 0) ++zeros;
        std::size_t end = zeros;
        while (end < difference.size() && difference[end] != 0) ++end;
        putVarint(runs, zeros - at);
        putVarint(runs, end - zeros);
        changed.append(difference, zeros, end - zeros);
        at = end;
    }
    return deltaOfBlocks(newSize, {control, packed(runs), packed(changed), extra});
}

const std::string oldFile = test::randomBytes(200000, 3);

// The new file: old bytes 1000..1999 with every 50th byte raised by one,
// 300 new bytes, then old bytes 150000..199999 unchanged, then old bytes
// 0..9999 again.
struct Fixture {
    std::string fresh;
    std::vector<Record> records;
    std::string difference;
    std::string extra = test::randomBytes(300, 9);
};

Fixture rebuilt() {
    Fixture f;
    for (std::size_t i = 0; i < 1000; ++i) f.difference.push_back(i % 50 == 0 ? 1 : 0);
    f.difference += std::string(50000, '\0') + std::string(10000, '\0');
    f.records = {{1000, 1000, 300}, {150000 - 2000, 50000, 0}, {-200000, 10000, 0}};
    for (std::size_t i = 0; i < 1000; ++i)
        f.fresh.push_back(static_cast<char>(oldFile[1000 + i] + (i % 50 == 0 ? 1 : 0)));
    f.fresh += f.extra + oldFile.substr(150000) + oldFile.substr(0, 10000);
    return f;
}

struct Outcome {
    bool applied = false;
    std::string made;
    std::string why;
    bool readOutside = false;
};

Outcome applyDelta(const std::string& delta, std::uint64_t newSize) {
    Outcome outcome;
    BsdiffSources sources;
    sources.delta = [&](std::uint64_t offset, char* data, std::size_t size) {
        if (offset > delta.size() || size > delta.size() - offset) return false;
        delta.copy(data, size, offset);
        return true;
    };
    sources.deltaSize = delta.size();
    sources.old = [&](std::uint64_t offset, char* data, std::size_t size) {
        if (offset > oldFile.size() || size > oldFile.size() - offset) {
            outcome.readOutside = true;
            return false;
        }
        oldFile.copy(data, size, offset);
        return true;
    };
    sources.oldSize = oldFile.size();
    std::atomic<bool> cancelled{false};
    outcome.applied = applyBsdiff(
        sources, newSize,
        [&](const char* data, std::size_t size) {
            outcome.made.append(data, size);
            return true;
        },
        cancelled, outcome.why);
    return outcome;
}

TEST(BsdiffApply, RecordsThatSeekBothWaysMakeTheNewFile) {
    const Fixture f = rebuilt();
    const Outcome outcome = applyDelta(
        deltaOf(f.fresh.size(), packed(controlOf(f.records)), f.difference, packed(f.extra)), f.fresh.size());
    EXPECT_TRUE(outcome.applied) << outcome.why;
    EXPECT_TRUE(outcome.made == f.fresh);
}

TEST(BsdiffApply, TheKindIsToldByTheFirstBytes) {
    EXPECT_TRUE(isBsdiffDelta("CORVBSD1rest", 12));
    EXPECT_FALSE(isBsdiffDelta("CORVBSD", 7));
    const std::string frame = packed("a zstd frame");
    EXPECT_FALSE(isBsdiffDelta(frame.data(), frame.size()));
}

struct Spoiled {
    const char* name;
    std::function<std::string(const Fixture&)> delta;  // the new file's size is the fixture's
    const char* why;
};

std::string withRecords(const Fixture& f, const std::vector<Record>& records) {
    return deltaOf(f.fresh.size(), packed(controlOf(records)), f.difference, packed(f.extra));
}

constexpr std::uint64_t Huge = ~std::uint64_t{0} >> 1;

TEST(BsdiffApply, AHostileOrSpoiledDeltaIsRefusedWithinItsBounds) {
    const std::vector<Spoiled> cases = {
        {"a seek before the old file's start",
         [](const Fixture& f) {
             return withRecords(f, {{-1, 10, 0}});
         },
         "seeks outside the old file"},
        {"a seek past the old file's end",
         [](const Fixture& f) {
             return withRecords(f, {{200001, 0, 10}});
         },
         "seeks outside the old file"},
        {"a huge seek",
         [](const Fixture& f) {
             return withRecords(f, {{static_cast<std::int64_t>(Huge), 1, 0}});
         },
         "seeks outside the old file"},
        {"an added run past the old file's end",
         [](const Fixture& f) {
             return withRecords(f, {{199990, 20, 0}});
         },
         "reads past the end of the old file"},
        {"a huge added run",
         [](const Fixture& f) {
             return withRecords(f, {{0, Huge, 0}});
         },
         "reads past the end of the old file"},
        {"an added run past the listed size",
         [](const Fixture& f) {
             return withRecords(f, {{0, f.fresh.size() + 1, 0}});
         },
         "writes past the listed size"},
        {"an extra run past the listed size",
         [](const Fixture& f) {
             return withRecords(f, {{1000, 1000, f.fresh.size()}});
         },
         "writes past the listed size"},
        {"a huge extra run",
         [](const Fixture& f) {
             return withRecords(f, {{1000, 1000, Huge}});
         },
         "writes past the listed size"},
        {"records that make nothing, which would run on",
         [](const Fixture& f) {
             return withRecords(f, {{0, 0, 0}, {0, 0, 0}});
         },
         "a record that makes nothing"},
        {"too few records",
         [](const Fixture& f) { return withRecords(f, std::vector<Record>(f.records.begin(), f.records.begin() + 2)); },
         "control block is cut short"},
        {"a record more than the file needs",
         [](const Fixture& f) {
             std::vector<Record> records = f.records;
             records.push_back({0, 1, 0});
             return withRecords(f, records);
         },
         "control block holds more than its records use"},
        {"differences shorter than the records",
         [](const Fixture& f) {
             return deltaOf(f.fresh.size(), packed(controlOf(f.records)), f.difference.substr(100), packed(f.extra));
         },
         "runs block is cut short"},
        {"an extra block longer than the records",
         [](const Fixture& f) {
             return deltaOf(f.fresh.size(), packed(controlOf(f.records)), f.difference, packed(f.extra + "more"));
         },
         "extra block holds more than its records use"},
        {"a second frame after a block",
         [](const Fixture& f) {
             return deltaOf(f.fresh.size(), packed(controlOf(f.records)), f.difference, packed(f.extra) + packed(""));
         },
         "bytes after the end of the delta's extra block"},
        {"a block's frame cut short",
         [](const Fixture& f) {
             const std::string control = packed(controlOf(f.records));
             return deltaOf(f.fresh.size(), control.substr(0, control.size() - 3), f.difference, packed(f.extra));
         },
         "control block is cut short"},
        {"differences longer than the records use",
         [](const Fixture& f) {
             return deltaOf(f.fresh.size(), packed(controlOf(f.records)), f.difference + "xyz", packed(f.extra));
         },
         "runs block holds more than its records use"},
        {"a run of differences that makes nothing, which would run on",
         [](const Fixture& f) {
             return deltaOfBlocks(f.fresh.size(), {packed(controlOf(f.records)), packed(std::string(20, '\0')),
                                                   packed(""), packed(f.extra)});
         },
         "a run that makes nothing"},
        {"a run of a number too large",
         [](const Fixture& f) {
             return deltaOfBlocks(f.fresh.size(), {packed(controlOf(f.records)), packed(std::string(12, '\xff')),
                                                   packed(""), packed(f.extra)});
         },
         "a number too large"},
        {"changed bytes cut short",
         [](const Fixture& f) {
             std::string runs;
             putVarint(runs, 0);
             putVarint(runs, 1000);
             return deltaOfBlocks(f.fresh.size(),
                                  {packed(controlOf(f.records)), packed(runs), packed("ab"), packed(f.extra)});
         },
         "changed bytes block is cut short"},
        {"a corrupt frame",
         [](const Fixture& f) {
             std::string control = packed(controlOf(f.records));
             control[0] = 'x';
             return deltaOf(f.fresh.size(), control, f.difference, packed(f.extra));
         },
         "the delta does not unpack"},
        {"a file of another size than the listed one",
         [](const Fixture& f) {
             return deltaOf(f.fresh.size() + 1, packed(controlOf(f.records)), f.difference, packed(f.extra));
         },
         "another size than the listed one"},
        {"block sizes that do not fill the delta", [](const Fixture& f) { return withRecords(f, f.records) + "tail"; },
         "blocks do not fill it"},
        {"a head cut short", [](const Fixture&) { return std::string(BsdiffMagic, BsdiffMagicBytes) + "1234"; },
         "head is not one"},
    };
    const Fixture f = rebuilt();
    for (const Spoiled& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = applyDelta(c.delta(f), f.fresh.size());
        EXPECT_FALSE(outcome.applied);
        EXPECT_NE(outcome.why.find(c.why), std::string::npos) << outcome.why;
        EXPECT_FALSE(outcome.readOutside);
        EXPECT_LE(outcome.made.size(), f.fresh.size());
    }
}

TEST(BsdiffApply, ACancelledApplyStops) {
    const Fixture f = rebuilt();
    const std::string delta = withRecords(f, f.records);
    BsdiffSources sources;
    sources.delta = [&](std::uint64_t offset, char* data, std::size_t size) {
        delta.copy(data, size, offset);
        return true;
    };
    sources.deltaSize = delta.size();
    sources.old = [&](std::uint64_t offset, char* data, std::size_t size) {
        oldFile.copy(data, size, offset);
        return true;
    };
    sources.oldSize = oldFile.size();
    std::atomic<bool> cancelled{true};
    std::string why;
    EXPECT_FALSE(applyBsdiff(
        sources, f.fresh.size(), [](const char*, std::size_t) { return true; }, cancelled, why));
    EXPECT_EQ(why, "cancelled");
}

}  // namespace
}  // namespace corvane
