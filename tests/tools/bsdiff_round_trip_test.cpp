// The tool's bsdiff deltas applied by the updater's own applier: for each
// shape of change a release makes, the delta rebuilds the new file exactly,
// and a rebuild with shifted addresses costs a small fraction of the file.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bsdiff_delta.h"
#include "patch/bsdiff_delta.h"
#include "temp_dir.h"

namespace corvane::toolstest {
namespace {

using test::randomBytes;

// Checks that a delta rebuilds the new string from the old one. The test derives each new file by
// running a change over an old string, has the tool make the delta, and passes it to this helper,
// which serves both inputs to the updater's applier through bounded read callbacks and gathers the
// output in memory. A refusal comes back as the text "refused", so it cannot pass for the empty
// new file that one case expects.
std::string applied(const std::string& old, const std::string& delta, std::uint64_t newSize, std::string& why) {
    BsdiffSources sources;
    sources.delta = [&](std::uint64_t offset, char* data, std::size_t size) {
        // The offset is checked first so that the subtraction cannot wrap. With 100 bytes, offset
        // 90 and size 20, 20 is more than the 10 left and the read fails, where copy would quietly
        // deliver only 10.
        if (offset > delta.size() || size > delta.size() - offset) return false;
        delta.copy(data, size, offset);
        return true;
    };
    sources.deltaSize = delta.size();
    sources.old = [&](std::uint64_t offset, char* data, std::size_t size) {
        if (offset > old.size() || size > old.size() - offset) return false;
        old.copy(data, size, offset);
        return true;
    };
    sources.oldSize = old.size();
    std::string made;
    std::atomic<bool> cancelled{false};
    if (!applyBsdiff(
            sources, newSize,
            [&](const char* data, std::size_t size) {
                made.append(data, size);
                return true;
            },
            cancelled, why))
        return "refused";
    return made;
}

// Adds 4 to the bytes at 3, 19, 35 and so on. The string is taken by value, so the caller's old
// file stays as it was.
std::string shifted(std::string bytes) {
    for (std::size_t at = 3; at < bytes.size(); at += 16) bytes[at] = static_cast<char>(bytes[at] + 4);
    return bytes;
}

struct Shape {
    const char* name;
    std::string old;
    std::function<std::string(const std::string&)> change;
};

TEST(BsdiffRoundTrip, EveryShapeOfChangeIsRebuiltExactly) {
    const std::string code = randomBytes(300000, 21);
    const std::string zeros = std::string(100000, '\0') + randomBytes(1000, 22) + std::string(100000, '\0');
    const std::vector<Shape> shapes = {
        {"addresses shifted everywhere", code, shifted},
        {"a block inserted", code,
         [](const std::string& o) { return o.substr(0, 1000) + randomBytes(5000, 23) + o.substr(1000); }},
        {"a block removed", code, [](const std::string& o) { return o.substr(0, 50000) + o.substr(90000); }},
        {"blocks moved", code,
         [](const std::string& o) { return o.substr(200000) + o.substr(0, 100000) + o.substr(100000, 100000); }},
        {"long runs of zeros", zeros, [](const std::string& o) { return shifted(o) + std::string(5000, '\0'); }},
        {"an empty new file", code, [](const std::string&) { return std::string(); }},
        {"a one-byte old file", "x", [](const std::string&) { return std::string("xxxyx"); }},
        {"nothing in common", code, [](const std::string&) { return randomBytes(20000, 24); }},
        {"unchanged", code, [](const std::string& o) { return o; }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string fresh = shape.change(shape.old);
        const std::string delta = tools::bsdiffDeltaOf(shape.old, fresh, 3);
        std::string why;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings, up to
        // hundreds of kilobytes, on a mismatch.
        EXPECT_TRUE(applied(shape.old, delta, fresh.size(), why) == fresh) << why;
        EXPECT_TRUE(tools::bsdiffDeltaOf(shape.old, fresh, 3) == delta) << "the same bytes for the same inputs";
    }
    // The shift touches 18750 of the 300000 bytes, yet the delta must stay under 3000, so storing
    // each changed byte plainly would fail here.
    EXPECT_LT(tools::bsdiffDeltaOf(code, shifted(code), 19).size(), code.size() / 100);
}

}  // namespace
}  // namespace corvane::toolstest
