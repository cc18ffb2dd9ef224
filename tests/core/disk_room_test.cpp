/*
 * Checks the figure for disk room an update needs and the message shown when there is too little.
 * The first two tests feed listed sizes and a lookup of what each path already has on disk to
 * bytesNeededOnDisk, first with small numbers, then with ones near the 64-bit limit. The last test
 * pins the message text. No real disk is touched, since the lookups answer from the case tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "run/download/disk_room.h"

namespace corvane {
namespace {

// 64-bit on purpose: 3 * 1024 * MB below would overflow a 32-bit int.
constexpr std::uint64_t MB = 1024 * 1024;

struct RoomCase {
    const char* name;
    ListedSizes sizes;
    // Per path, the old file's bytes, then the spool's.
    std::map<std::string, BytesOnDisk> there;
    // nullopt means the need can't be told, which differs from a need of 0.
    std::optional<std::uint64_t> needed;
};

TEST(DiskRoom, BytesNeededFromListedSizesAndWhatIsThere) {
    const DownloadSet set("u:", {"a.pak", "b.pak", "c.txt"});
    const std::vector<RoomCase> cases = {
        {"fresh install: every body", {{"a.pak", 300}, {"b.pak", 200}, {"c.txt", 5}}, {}, 505},
        {"replaced files give their room back",
         {{"a.pak", 300}, {"b.pak", 200}, {"c.txt", 5}},
         {{"a.pak", {50, 0}}, {"b.pak", {100, 0}}},
         355},
        // The largest body's spool stands beside its old file until the rename.
        {"a release that shrinks still needs its largest body",
         {{"a.pak", 300}, {"b.pak", 200}, {"c.txt", 5}},
         {{"a.pak", {900, 0}}, {"b.pak", {900, 0}}},
         300},
        {"a spool kept for resuming is not written again",
         {{"a.pak", 300}, {"b.pak", 200}, {"c.txt", 5}},
         {{"a.pak", {0, 280}}},
         225},
        {"a spool larger than its listed size counts as none left",
         {{"a.pak", 300}, {"b.pak", 200}, {"c.txt", 5}},
         {{"a.pak", {0, 900}}},
         205},
        {"a path without a size: cannot tell", {{"a.pak", 300}, {"c.txt", 5}}, {}, std::nullopt},
    };
    for (const RoomCase& c : cases) {
        const auto lookup = [&](const std::string& key) {
            const auto found = c.there.find(key);
            // A path the case leaves out has neither an old file nor a spool.
            return found == c.there.end() ? BytesOnDisk{} : found->second;
        };
        EXPECT_EQ(bytesNeededOnDisk(set, c.sizes, lookup), c.needed) << c.name;
    }
    // With no paths no size is missing, so the answer is 0 and not nullopt.
    EXPECT_EQ(bytesNeededOnDisk({}, {}, [](const std::string&) { return BytesOnDisk{}; }), 0u);
}

// Sizes a hostile manifest lists (eighteen digits each, on many paths) and
// files or spools of any size the disk reports: the sums stop at the largest
// figure, so a volume is never judged roomy because a sum wrapped.
TEST(DiskRoom, HostileSizesSaturateInsteadOfWrapping) {
    constexpr std::int64_t Listed = 999999999999999999;  // the most a size attribute can say
    constexpr std::uint64_t Most = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t Huge = (std::uint64_t(1) << 63) - 1;
    DownloadSet set;
    ListedSizes hostile;
    ListedSizes small;
    // Twenty paths are enough to wrap: eighteen of these sizes still fit in 64 bits, nineteen do
    // not.
    for (int i = 0; i < 20; ++i) {
        const std::string path = "pack" + std::to_string(i) + ".pak";
        set.insert(path);
        hostile[path] = Listed;
        small[path] = 100;
    }
    const struct {
        const char* name;
        const ListedSizes& sizes;
        BytesOnDisk there;
        std::uint64_t needed;
    } cases[] = {
        {"twenty huge bodies", hostile, {}, Most},
        {"huge bodies beside huge old files", hostile, {Huge, 0}, Most},
        {"small bodies beside huge old files", small, {Huge, 0}, 100},
        {"small bodies beside files of the largest size", small, {Most, 0}, 100},
        {"huge spools continue every huge body", hostile, {0, Most}, 0},
        {"spools of the largest size beside small bodies", small, {Most, Most}, 0},
    };
    for (const auto& c : cases) {
        // Ignores the key, so all twenty paths report the same old file and spool.
        const auto lookup = [&](const std::string&) { return c.there; };
        EXPECT_EQ(bytesNeededOnDisk(set, c.sizes, lookup), c.needed) << c.name;
    }
    EXPECT_NE(notEnoughRoomText(Most, 0).find("Free up "), std::string::npos);
}

TEST(DiskRoom, TextGivesNeededFreeAndShortfall) {
    // 3472 MB / 1024 is 3.39, shown as 3.4; the shortfall of 2272 MB gives 2.2.
    EXPECT_EQ(notEnoughRoomText(3 * 1024 * MB + 400 * MB, 1200 * MB),
              "not enough free space on the disk of the game folder: the update needs 3.4 GB and 1.2 GB is free. "
              "Free up 2.2 GB and start the game again.");
    // Below one GB the unit drops to MB, and plain bytes carry no decimal.
    EXPECT_EQ(notEnoughRoomText(20 * MB, 0),
              "not enough free space on the disk of the game folder: the update needs 20.0 MB and 0 B is free. "
              "Free up 20.0 MB and start the game again.");
}

}  // namespace
}  // namespace corvane
