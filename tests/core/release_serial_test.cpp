// The serial of a signed channel's releases: its text, and the record of the
// highest one accepted, kept in the install folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "run/channel/release_serial.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// An absent attribute reads as serial 0, while one that is present but malformed gives no value,
// so a caller can tell the two apart. The largest 64-bit number has 20 digits, and longer texts
// are refused even when leading zeros make the value small.
TEST(ReleaseSerial, AttributeText) {
    const std::optional<std::uint64_t> none;
    // The outer optional on the text stands for the attribute being there at all, which is not the
    // same as being empty.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
        {std::nullopt, 0},  // no attribute
        {"0", 0},
        {"1797236932", 1797236932},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", none},  // one beyond 64 bits
        {"99999999999999999999", none},
        {"000000000000000000001", none},  // more than 20 digits
        {"", none},
        {" 5", none},
        {"5 ", none},
        {"+5", none},
        {"-1", none},
        {"0x10", none},
        {"1e3", none},
        {std::string("5\0", 2), none},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseReleaseSerial(text), expected) << (text ? "\"" + *text + "\"" : "(absent)");
    }
}

// A missing record and a damaged one both read as 0. The file holds the decimal digits and one
// line break, and the largest 64-bit serial must survive the round trip.
TEST(ReleaseSerial, RecordIsReadBackAndADamagedOneCountsAsNone) {
    test::TempDir temp;
    const std::string record = (temp / "record").string();
    EXPECT_EQ(readAcceptedSerial(record), 0u);  // none yet
    ASSERT_TRUE(writeAcceptedSerial(record, 1797236932));
    EXPECT_EQ(test::readFile(record), "1797236932\n");
    EXPECT_EQ(readAcceptedSerial(record), 1797236932u);
    ASSERT_TRUE(writeAcceptedSerial(record, 18446744073709551615ull));
    EXPECT_EQ(readAcceptedSerial(record), 18446744073709551615ull);
    // The name used while writing must be gone once the record is in place.
    EXPECT_FALSE(fs::exists(record + ".new"));

    // The line break may be missing, so "12" still reads as 12, but a second one spoils the
    // record. The long digit strings check that too large a number reads as 0 and not as a wrapped
    // value.
    for (const std::string& damaged : {std::string(), std::string("12"), std::string("12\n\n"), std::string("x\n"),
                                       std::string("184467440737095516150\n"), std::string(100, '7')}) {
        test::writeFile(record, damaged);
        const std::uint64_t expected = damaged == "12" ? 12 : 0;
        EXPECT_EQ(readAcceptedSerial(record), expected) << damaged;
    }
}

TEST(ReleaseSerial, RecordReplacesALeftoverAndNeverWritesThroughALink) {
    test::TempDir temp;
    const std::string record = (temp / "record").string();
    // A leftover under the working name must not make the next write fail or end up in the record.
    test::writeFile(record + ".new", "left by a run that ended while writing");
#ifndef _WIN32
    test::writeFile(temp / "elsewhere", "not the updater's");
    // The record's name is now a link, and opening it for writing in the ordinary way would
    // overwrite the file it points to.
    fs::create_symlink(temp / "elsewhere", record);
#endif
    ASSERT_TRUE(writeAcceptedSerial(record, 42));
    EXPECT_EQ(test::readFile(record), "42\n");
    EXPECT_FALSE(fs::exists(record + ".new"));
#ifndef _WIN32
    // The link itself has been replaced by a regular file, and its target keeps its text.
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_EQ(test::readFile(temp / "elsewhere"), "not the updater's");
#endif
    // A record that cannot be written leaves the old one.
    EXPECT_FALSE(writeAcceptedSerial((temp / "no-such-folder/record").string(), 43));
    EXPECT_EQ(readAcceptedSerial(record), 42u);
}

}  // namespace
}  // namespace corvane
