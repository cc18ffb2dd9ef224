// The paths a run downloads: each once, in byte-wise order, whether they come
// one by one or all at once in any order; the order is the order of requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/download_set.h"

namespace corvane {
namespace {

std::vector<std::string> pathsOf(const DownloadSet& set) { return {set.begin(), set.end()}; }

TEST(DownloadSet, HoldsEachPathOnceInByteOrder) {
    const std::vector<std::string> sorted = {"B.pak", "a-b", "a/b", "a0", "a\xc3\xa9", "\xe6\x97\xa5.bin"};
    const struct {
        const char* name;
        std::vector<std::string> added;
    } cases[] = {
        {"in order", sorted},
        {"reversed", {sorted.rbegin(), sorted.rend()}},
        {"twice, shuffled", {"a0", "\xe6\x97\xa5.bin", "a/b", "B.pak", "a0", "a-b", "a\xc3\xa9", "B.pak", "a/b"}},
    };
    for (const auto& c : cases) {
        DownloadSet inserted("http://h/c/");
        DownloadSet appended("http://h/c/");
        for (const std::string& path : c.added) {
            inserted.insert(path);
            appended.append(path);
        }
        appended.settle();
        EXPECT_EQ(pathsOf(inserted), sorted) << c.name;
        EXPECT_EQ(appended, inserted) << c.name;
        EXPECT_EQ(appended.count("a/b"), 1u) << c.name;
        EXPECT_EQ(appended.count("a"), 0u) << c.name;
    }
    EXPECT_EQ(pathsOf(DownloadSet("", {"b", "a", "b"})), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace corvane
