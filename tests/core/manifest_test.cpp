/*
 * Feeds manifest texts to parseManifest and compares what lands in a PendingQueue with the entries
 * each text should give. The parameterised suite takes one document per case and checks the return
 * value, the number of entries, and their paths and digests in order. A separate test puts many
 * size attributes into a single document, so that it also shows a bad size neither drops an entry
 * nor shifts its neighbours. The last test checks how the manifest's address is formed from a base
 * URL.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "run/channel/manifest.h"

// A literal with embedded NUL bytes, whole.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

namespace corvane {
namespace {

// One document and its expected outcome. The expected entries are built from plain text just as
// the parser's are, in document order, and stay empty for a document that must be refused.
struct ManifestCase {
    const char* name;
    std::string body;
    bool parses;
    std::vector<FileEntry> entries;
};

// Lets a failing case be shown by its name instead of a dump of its body, which may hold NUL
// bytes.
std::ostream& operator<<(std::ostream& out, const ManifestCase& c) { return out << c.name; }

class ManifestBody : public ::testing::TestWithParam<ManifestCase> {};

// The queue is compared even after a refused parse: those cases list no entries, so a parser that
// queued some files before it failed would be caught here.
TEST_P(ManifestBody, FillsPendingQueue) {
    const ManifestCase& c = GetParam();
    PendingQueue queue;
    EXPECT_EQ(parseManifest(c.body, queue), c.parses);
    std::vector<FileEntry> got(queue.begin(), queue.end());
    // An assertion that ends the test, since the loop below uses the same index into both lists.
    ASSERT_EQ(got.size(), c.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path, c.entries[i].path) << i;
        EXPECT_EQ(got[i].digest, c.entries[i].digest) << i;
        // Listed in upper case, a digest matches no file's digest text.
        EXPECT_EQ(got[i].digest.isDigestText(got[i].digest.hex()),
                  c.entries[i].digest.isDigestText(got[i].digest.hex()))
            << i;
    }
}

// Thirty-two lower-case hex digits, the form in which an MD5 digest reads back unchanged.
const std::string H1 = "0123456789abcdef0123456789abcdef";

// Two outcomes must stay apart. A well-formed document without a top-level files element parses
// and queues nothing, while one that is broken or has no element is refused. The two NUL cases
// show that the text ends at the first NUL: garbage behind it does no harm, but a NUL within the
// closing tag leaves the root open, and even the complete entry before it is not queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestBody,
    ::testing::Values(
        ManifestCase{"Empty", "", false, {}}, ManifestCase{"NotXml", "<html><body>502 Bad Gateway", false, {}},
        ManifestCase{"NoElement", "<!-- only a comment -->", false, {}},
        ManifestCase{"TwoFilesInOrder",
                     "<?xml version=\"1.0\"?><files><file hash=\"" + H1 +
                         "\">b/x.dat</file><file hash=\"ff\">a.txt</file></files>",
                     true,
                     {{"b/x.dat", H1}, {"a.txt", "ff"}}},
        // A chunk index named on an entry changes nothing an older updater reads.
        ManifestCase{"ChunksAttributeLeavesTheEntryAsItIs",
                     "<files><file hash=\"" + H1 + "\" size=\"9\" chunks=\"" + std::string(64, 'e') +
                         "\">big.pak</file><file chunks=\"zz\" hash=\"1\">b</file></files>",
                     true,
                     {{"big.pak", H1}, {"b", "1"}}},
        ManifestCase{"NoFiles", "<list><file hash=\"a\">x</file></list>", true, {}},
        ManifestCase{"NestedFilesIgnored", "<root><files><file hash=\"a\">x</file></files></root>", true, {}},
        ManifestCase{"FilesWithoutChildren", "<files/>", true, {}},
        ManifestCase{"MissingHashIsEmpty", "<files><file>x</file></files>", true, {{"x", ""}}},
        ManifestCase{"UpperCaseHashKept",
                     "<files><file hash=\"ABCDEF0123456789ABCDEF0123456789\">x</file></files>",
                     true,
                     {{"x", "ABCDEF0123456789ABCDEF0123456789"}}},
        ManifestCase{"DuplicatesKept",
                     "<files><file hash=\"1\">x</file><file hash=\"2\">x</file></files>",
                     true,
                     {{"x", "1"}, {"x", "2"}}},
        ManifestCase{"OtherChildrenAndDeeperFilesIgnored",
                     "<files><dir><file hash=\"1\">deep</file></dir><File hash=\"2\">case</File><file "
                     "hash=\"3\">top</file></files>",
                     true,
                     {{"top", "3"}}},
        ManifestCase{"FirstHashAttributeAndNoTrimming",
                     "<files><file size=\"1\" hash=\" a\tb \"> sp ace </file></files>",
                     true,
                     {{" sp ace ", " a b "}}},
        ManifestCase{"EntitiesAndCData",
                     "<files><file hash=\"h\">a&amp;b&lt;c</file><file hash=\"i\"><![CDATA[d&e]]></file></files>",
                     true,
                     {{"a&b<c", "h"}, {"d&e", "i"}}},
        ManifestCase{"NoTextIsEmptyPath", "<files><file hash=\"h\"/></files>", true, {{"", "h"}}},
        ManifestCase{
            "BackslashesKept", "<files><file hash=\"h\">dir\\f.bin</file></files>", true, {{"dir\\f.bin", "h"}}},
        ManifestCase{
            "ByteOrderMarkSkipped", "\xEF\xBB\xBF<files><file hash=\"h\">x</file></files>", true, {{"x", "h"}}},
        ManifestCase{"Utf8Names",
                     "<files><file hash=\"h\">caf\xC3\xA9/\xE6\x97\xA5.txt</file></files>",
                     true,
                     {{"caf\xC3\xA9/\xE6\x97\xA5.txt", "h"}}},
        ManifestCase{
            "TextAfterNulIgnored", BYTES("<files><file hash=\"h\">x</file></files>\0<garbage"), true, {{"x", "h"}}},
        ManifestCase{"NulCutsTheDocument", BYTES("<files><file hash=\"h\">x</fi\0le></files>"), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The size attribute is a hint: whatever stands there, the entry is queued, and
// only plain decimal bytes are taken.
TEST(ManifestSize, OnlyPlainDecimalBytesAreTaken) {
    // Eighteen digits are the limit because they fit std::int64_t whatever they are: its largest
    // value, 9223372036854775807, has nineteen. The nineteen-digit row would still fit, yet counts
    // as unlisted.
    const struct {
        const char* attribute;  // null: no size attribute
        std::int64_t size;
    } cases[] = {
        {nullptr, UnlistedSize},
        {"0", 0},
        {"1234", 1234},
        {"007", 7},
        {"999999999999999999", 999999999999999999},  // eighteen digits
        {"1000000000000000000", UnlistedSize},       // nineteen
        {"99999999999999999999999", UnlistedSize},
        {"", UnlistedSize},
        {"-1", UnlistedSize},
        {"+5", UnlistedSize},
        {" 12", UnlistedSize},
        {"12 ", UnlistedSize},
        {"1e3", UnlistedSize},
        {"0x10", UnlistedSize},
        {"1.5", UnlistedSize},
        {"ten", UnlistedSize},
    };
    // All rows go into one document, so entry i must answer to row i.
    std::string body = "<files>";
    for (const auto& c : cases) {
        body += "<file hash=\"" + H1 + "\"";
        // A null row writes no attribute at all, which is a different input from the empty text in
        // size="".
        if (c.attribute != nullptr) body += std::string(" size=\"") + c.attribute + "\"";
        body += ">f</file>";
    }
    body += "</files>";
    PendingQueue queue;
    ASSERT_TRUE(parseManifest(body, queue));
    // Both the row lookup and the queue lookup below rely on equal lengths.
    ASSERT_EQ(queue.size(), std::size(cases));
    for (std::size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(queue[i].size, cases[i].size) << (cases[i].attribute ? cases[i].attribute : "(absent)");
        // The digest is kept whatever the size attribute held.
        EXPECT_EQ(queue[i].digest, H1);
    }
}

// The name is appended as it stands: the base here already ends in a slash, and no second one may
// appear.
TEST(ManifestUrl, IsBaseUrlFollowedByTheManifestName) {
    EXPECT_EQ(manifestUrl("http://h/c/"), std::string("http://h/c/") + PLAIN_MANIFEST_FILE_NAME);
}

}  // namespace
}  // namespace corvane
