// The page text as linked into the program: the UpdaterProgressPage symbol
// must hold exactly the generated statement, NUL-terminated, so that the
// program hands the window the same script the Windows resource carries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern const char UpdaterProgressPage[];

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProgressPageSymbol, HoldsTheGeneratedStatementNulTerminated) {
    const std::string statement = readFile(PAGE_JS_PATH);
    ASSERT_GT(statement.size(), 100000u);
    // strlen stops at the first zero byte: equal lengths mean no zero inside
    // and the terminator right after the text.
    ASSERT_EQ(std::strlen(UpdaterProgressPage), statement.size());
    EXPECT_EQ(std::string(UpdaterProgressPage), statement);
}

TEST(ProgressPageSymbol, MatchesTheWindowsResourceBytes) {
    const std::string resource = readFile(PAGE_BIN_PATH);
    ASSERT_FALSE(resource.empty());
    EXPECT_EQ(resource.back(), '\0');
    EXPECT_EQ(0, std::memcmp(UpdaterProgressPage, resource.data(), resource.size()));
}

}  // namespace
