// Compressed copies and deltas end to end: the real program, a release
// published by updater-manifest with --previous, and a loopback server. Each
// case lays one version in the install folder, spoils what the server holds
// in one way, and checks which files were fetched, that the installed file is
// the new one, and what the run log says.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // the frame header's size, to find a block in the test's copy
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include <zstd.h>

#include "loopback_server.h"
#include "openssl_cli.h"
#include "run_harness.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;

// Text of words, which zstd shrinks as it does a release's files.
std::string wordText(std::size_t size, std::uint32_t seed) {
    // A word takes at least six characters, so the loop reads at most about a sixth of the noise
    // and the modulo further down does not come round to its start. With size zero the loop is not
    // entered, and nothing is divided by the empty noise's length.
    const std::string noise = test::randomBytes(size, seed);
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        // The byte is made unsigned first, so that neither remainder can be negative. A byte of 98
        // gives 98 % 97 = 1 and 98 % 7 = 0, hence "word1" and a line break; a byte of 99 gives
        // "word2" and a space.
        const unsigned char c = static_cast<unsigned char>(noise[i % noise.size()]);
        text += "word" + std::to_string(c % 97) + (c % 7 == 0 ? "\n" : " ");
    }
    // The last word usually runs over; the cut makes the length exact, which the fixed offsets and
    // equal-length replacements elsewhere in the tests count on.
    text.resize(size);
    return text;
}

// Overwrites 3000 bytes at offset 10000 with as many others, then inserts 2000 in the middle, so
// that what follows is shifted rather than changed. 600000 bytes become 602000, and a second edit
// makes them 604000. The text must reach offset 10000, or replace throws.
std::string edited(std::string text, std::uint32_t seed) {
    text.replace(10000, 3000, wordText(3000, seed));
    text.insert(text.size() / 2, wordText(2000, seed + 1));
    return text;
}

// Each version is built from the one above it, and globals of one file are initialised in the
// order they are defined, so these lines must keep their order.
const std::string versionOne = wordText(600000, 1);
const std::string versionTwo = edited(versionOne, 10);
const std::string versionThree = edited(versionTwo, 20);
// As long as version one but of another seed. It is not among the releases given to the tool as
// earlier ones, so no listed delta carries its MD5.
const std::string unrelated = wordText(600000, 99);
constexpr char FileName[] = "data/pack.txt";

// Fixture that holds a release folder, an install folder and the server between them. The order of
// use is: put a version in the install folder, publish, spoil, run the updater. The server reads
// its files anew for each request, so a change made after publish is what the updater gets, while
// the manifest still lists the published bytes unless a test rewrites it too.
class PackedRun : public ::testing::Test {
public:
    test::TempDir root;
    fs::path served = root / "served";
    // Built from served, which is built from root: members are initialised in the order they are
    // declared, so these must stay in this order.
    fs::path channel = served / PLAIN_DEFAULT_CHANNEL_PART;
    fs::path install = root / "install";
    std::unique_ptr<LoopbackServer> server;
    std::map<std::string, Reply> overrides;  // by served path, answered once each
    std::mutex overridesLock;
    // Pointers, so that a test can put other releases here without copying them; publish reads
    // them, so a change has to come before that call. The first is written to v2, the second to
    // v1.
    const std::string* earlier[2] = {&versionTwo, &versionOne};  // the releases before, newest first

    // The handler first looks for an override of the exact path and otherwise serves the file
    // below served. A file that is not there gets a 404, which the case of the missing delta
    // relies on.
    void SetUp() override {
        fs::create_directories(channel);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / PLAIN_CLIENT_EXECUTABLE);
        server = std::make_unique<LoopbackServer>(E2E_PORT);
        server->fallback([this](const RecordedRequest& request) {
            {
                std::lock_guard<std::mutex> guard(overridesLock);
                const auto found = overrides.find(request.path);
                if (found != overrides.end()) {
                    // The reply is copied before the erase, since the erase ends the life of the
                    // entry it stands in. Once it is gone, a second request for the same path is
                    // answered from the published file.
                    Reply reply = found->second;
                    overrides.erase(found);
                    return reply;
                }
            }
            // The request's path begins with a slash, and joining an absolute path would replace
            // served altogether; relative_path takes that root off first.
            const fs::path file = served / fs::path(request.path).relative_path();
            if (!fs::is_regular_file(file)) return Reply(404, "not found");
            const std::string content = test::readFile(file);
            // A continuation asks for the rest: "bytes=N-".
            std::string range = request.header("Range");
            // The open end is filled in with the last byte's index: for 500 bytes, "bytes=100-"
            // becomes "bytes=100-499". A request without a Range header passes through with an
            // empty string.
            if (!range.empty() && range.back() == '-') range += std::to_string(content.size() - 1);
            Reply reply = test::byteRangesReply(content, range);
            // The tag is the content's MD5, so it stays the same between requests as long as the
            // file does. A test that sends an override and wants it continued from the file must
            // form its tag in the same way.
            reply.headers.emplace_back("ETag", "\"" + test::md5Hex(content) + "\"");
            return reply;
        });
    }

    // The new release (version three) published with deltas from versions
    // one and two.
    void publish(const std::string& content = versionThree, const std::vector<std::string>& extra = {}) {
        // The new files and both earlier releases have to lie in their folders before the tool
        // runs, as it makes the deltas and the compressed copies from them. The small file is in
        // neither earlier release; it gives the run a second file besides the pack.
        test::writeFile(channel / FileName, content);
        test::writeFile(channel / "small.txt", "small v3 " + wordText(3000, 5));
        test::writeFile(root / "v2" / FileName, *earlier[0]);
        test::writeFile(root / "v1" / FileName, *earlier[1]);
        std::vector<std::string> arguments = {
            MANIFEST_TOOL, channel.string(),       "-o",         manifestPath().string(),
            "--previous",  (root / "v2").string(), "--previous", (root / "v1").string()};
        // The caller's options go after the fixed ones, so that a test can add a signing key, a
        // compression level or chunk sizes to the same release.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        test::runToolOrThrow(arguments);
    }

    fs::path manifestPath() const { return channel / PLAIN_MANIFEST_FILE_NAME; }
    std::string manifest() const { return test::readFile(manifestPath()); }
    // Rewrites the manifest in place, after publish. The signed channel's test leaves the manifest
    // alone and spoils the files instead.
    void setManifest(const std::string& text) { test::writeFile(manifestPath(), text); }
    // The name carries the MD5 of the base, not of the new file, so the deltas from two bases lie
    // side by side. The path is only computed: whether a delta is there depends on publish and on
    // what a case did since.
    fs::path deltaFrom(const std::string& base) const {
        return channel / (std::string(FileName) + "." + test::md5Hex(base) + ".corvane-delta");
    }
    fs::path compressedCopy() const { return channel / (std::string(FileName) + ".corvane-zst"); }

    // Matches a part of the path, so the pack's deltas, compressed copy and chunk index count as
    // well as the plain file, while the manifest and the small file do not. Repeated requests stay
    // in the list, so a retry shows up in a comparison.
    std::vector<std::string> fetchedOfPack() const {
        std::vector<std::string> paths;
        for (const RecordedRequest& request : server->requests())
            if (request.path.find("/data/pack.txt") != std::string::npos)
                paths.push_back(fs::path(request.path).filename().string());
        return paths;
    }
    std::string runLog() { return test::readFile(install / PLAIN_RUN_LOG_FILE_NAME); }
};

// After the value the pattern allows no ">" before the one that ends the tag, and the pack's name
// must follow directly, so the same attribute of another file's entry does not match. Returns an
// empty string when the pack has no such attribute.
std::string attributeOf(const std::string& manifest, const std::string& name) {
    std::smatch match;
    std::regex_search(manifest, match, std::regex(name + "=\"([^\"]*)\"[^>]*>data/pack.txt"));
    return match.size() > 1 ? match[1].str() : std::string();
}

// Changes the first occurrence and leaves the text as it is when there is none. An empty search
// text is found at offset 0 and would put the new text in front, so callers that pass an
// attribute's value need that attribute to exist.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One row of a table of cases, used for the text versions and for the rebuilt executables alike.
// The version is held by pointer, so the large strings are not copied into the table.
struct Case {
    const char* name;
    const std::string* installed;  // the version in the install folder; null: none
    // Spoils the published release (the fixture is passed); may do nothing.
    std::function<void(PackedRun&)> spoil;
    std::vector<std::string> fetched;  // the pack's requests, in order, by the last part of their paths
    // Null when there is no text to look for; the list of requests then tells the outcome. The
    // rows for rebuilt executables must set it, as their test uses it unchecked.
    const char* logSays;               // in the run log's line for the pack
};

// The file name that deltaFrom gives for the same base, without its folder, in the form
// fetchedOfPack returns.
std::string deltaName(const std::string& base) {
    return std::string("pack.txt.") + test::md5Hex(base) + ".corvane-delta";
}

// The parameter is an index into cases(), so the range it is instantiated with has to match the
// table's length.
class PackedCases : public PackedRun, public ::testing::WithParamInterface<int> {};

// The table is built at the first call and then kept, so references to its rows stay valid. Its
// rows compute names from the versions' contents, so the first call must come after those strings
// are initialised.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"the base present: its delta", &versionTwo, [](PackedRun&) {}, {deltaName(versionTwo)}, "by its delta"},
        {"the older base present: its own delta",
         &versionOne,
         [](PackedRun&) {},
         {deltaName(versionOne)},
         "by its delta"},
        {"a version no delta starts from: the compressed copy",
         &unrelated,
         [](PackedRun&) {},
         {"pack.txt.corvane-zst"},
         "by its compressed copy"},
        {"a corrupt delta: refused by its digest, the compressed copy instead",
         &versionTwo,
         [](PackedRun& run) {
             std::string delta = test::readFile(run.deltaFrom(versionTwo));
             // An exclusive or with a bit that is set cannot leave the byte as it was, and the
             // length stays the same, so it is the digest and not the size that tells.
             delta[delta.size() / 2] = static_cast<char>(delta[delta.size() / 2] ^ 0x20);
             test::writeFile(run.deltaFrom(versionTwo), delta);
         },
         {deltaName(versionTwo), "pack.txt.corvane-zst"},
         "no delta: the body does not match its digest"},
        {"a truncated delta: refused, the compressed copy instead",
         &versionTwo,
         [](PackedRun& run) {
             // The manifest keeps the size and digests of the whole delta; the ten missing bytes
             // show against those.
             const std::string delta = test::readFile(run.deltaFrom(versionTwo));
             test::writeFile(run.deltaFrom(versionTwo), delta.substr(0, delta.size() - 10));
         },
         {deltaName(versionTwo), "pack.txt.corvane-zst"},
         "no delta: the body does not match its digest"},
        {"a missing delta: the compressed copy instead",
         &versionTwo,
         [](PackedRun& run) { fs::remove(run.deltaFrom(versionTwo)); },
         {deltaName(versionTwo), "pack.txt.corvane-zst"},
         "no delta: status 404"},
        {"a delta listed for the base at hand but made from another: never installed",
         &versionTwo,
         [](PackedRun& run) {
             // The manifest vouches for these bytes under version two's name,
             // but they turn version one into the new file.
             const std::string text = run.manifest();
             const std::string deltas = attributeOf(text, "deltas");
             const std::string one = test::md5Hex(versionOne);
             const std::string two = test::md5Hex(versionTwo);
             // The two names are exchanged by way of a placeholder, since replacing one by the
             // other directly would leave two alike. With A for version one and B for version two,
             // "A:x B:y" becomes "ONE:x B:y", then "ONE:x A:y", then "B:x A:y". No hex digest can
             // contain the placeholder, as O and N are not hex digits.
             std::string swapped = replaced(replaced(replaced(deltas, one, "ONE"), two, one), "ONE", two);
             run.setManifest(replaced(text, deltas, swapped));
             // The files change names along with their entries, again by way of a third name. The
             // body fetched under version two's name therefore matches its listed digest, and the
             // refusal has to come from applying it.
             fs::rename(run.deltaFrom(versionTwo), run.root / "spare");
             fs::rename(run.deltaFrom(versionOne), run.deltaFrom(versionTwo));
             fs::rename(run.root / "spare", run.deltaFrom(versionOne));
         },
         {deltaName(versionTwo), "pack.txt.corvane-zst"},
         "no delta: "},
        {"a delta whose result is not the listed file: never installed",
         &versionTwo,
         [](PackedRun& run) {
             // A delta of another new version, its digests named truly.
             const std::string text = run.manifest();
             // A hundred bytes are replaced by a hundred others, so the other version is exactly
             // as long as version three. The size of the result cannot give the delta away; its
             // digest has to.
             std::string otherText = versionThree;
             otherText.replace(5000, 100, wordText(100, 31));
             test::writeFile(run.root / "other" / FileName, otherText);
             test::runToolOrThrow({MANIFEST_TOOL, (run.root / "other").string(), "-o",
                                   (run.root / "other.xml").string(), "--previous", (run.root / "v2").string()});
             // This entry holds the other delta's own size and digests. Its base is version two as
             // well, so the file name and the base's MD5 in the entry are right for the pack.
             const std::string other = attributeOf(test::readFile(run.root / "other.xml"), "deltas");
             fs::copy_file(
                 run.root / "other" / (std::string(FileName) + "." + test::md5Hex(versionTwo) + ".corvane-delta"),
                 run.deltaFrom(versionTwo), fs::copy_options::overwrite_existing);
             run.setManifest(replaced(text, attributeOf(text, "deltas"), other));
         },
         {deltaName(versionTwo), "pack.txt.corvane-zst"},
         "no delta: the unpacked file does not match its digest"},
        {"a corrupt compressed copy: the plain file",
         nullptr,
         [](PackedRun& run) {
             std::string copy = test::readFile(run.compressedCopy());
             // Nothing is installed in this case, so there is no base for a delta and the
             // compressed copy is the first way tried.
             copy[copy.size() / 3] = static_cast<char>(copy[copy.size() / 3] ^ 1);
             test::writeFile(run.compressedCopy(), copy);
         },
         {"pack.txt.corvane-zst", "pack.txt"},
         "no compressed copy: the body does not match its digest"},
        {"a compressed copy of more than the listed size: refused while it unpacks",
         nullptr,
         [](PackedRun& run) {
             const std::string text = run.manifest();
             // The copy unpacks to 804000 bytes, while the entry still lists the file at 604000.
             // Since the copy's own size and digests are listed truly further down, the body
             // passes them and the refusal must come from the unpacked length.
             test::writeFile(run.root / "more" / FileName, versionThree + wordText(200000, 40));
             test::runToolOrThrow(
                 {MANIFEST_TOOL, (run.root / "more").string(), "-o", (run.root / "more.xml").string()});
             fs::copy_file(run.root / "more" / (std::string(FileName) + ".corvane-zst"), run.compressedCopy(),
                           fs::copy_options::overwrite_existing);
             run.setManifest(
                 replaced(text, attributeOf(text, "zst"), attributeOf(test::readFile(run.root / "more.xml"), "zst")));
         },
         {"pack.txt.corvane-zst", "pack.txt"},
         "no compressed copy: the copy unpacks to more than the listed size"},
        {"attributes of a shape it does not know: the plain file, as an older updater fetches",
         &versionTwo,
         [](PackedRun& run) {
             const std::string text = run.manifest();
             // One letter in front of each value breaks its shape and leaves the rest of the entry
             // readable. The replacement touches the first such attribute in the manifest, which
             // must be the pack's for the expected requests to hold.
             run.setManifest(replaced(replaced(text, "deltas=\"", "deltas=\"x"), "zst=\"", "zst=\"x"));
         },
         {"pack.txt"},
         nullptr},
    };
    return all;
}

// Runs one row: the installed version first, then the release, then the row's change to it,
// because the change edits published files. Whatever was spoiled, the run must exit with zero and
// leave version three, so a way that fails may cost a request but not the update.
TEST_P(PackedCases, TheNewFileIsInstalledByTheCheapestWayThatHolds) {
    const Case& c = cases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    if (c.installed != nullptr) test::writeFile(install / FileName, *c.installed);
    publish();
    c.spoil(*this);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Compared inside EXPECT_TRUE, so that a failure does not print two strings of some 600000
    // bytes.
    EXPECT_TRUE(test::readFile(install / FileName) == versionThree);
    // The whole list is compared, in order: a way tried twice, or one tried without need, fails
    // the case even when the right file ends up installed.
    EXPECT_EQ(fetchedOfPack(), c.fetched);
    const std::string log = runLog();
    if (c.logSays != nullptr) {
        EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(install / "data"))
        EXPECT_EQ(entry.path().filename(), "pack.txt") << "nothing of the ways is left behind";
}

// The end of the range is the number of rows in cases(). It is written by hand: a row added to the
// table runs only once this number is raised as well.
INSTANTIATE_TEST_SUITE_P(Ways, PackedCases, ::testing::Range(0, 11));

// A rebuilt executable: the same code with its addresses raised every 16
// bytes, which the tool publishes as deltas of bsdiff's kind. Random bytes do
// not compress: without a delta the plain file comes.
std::string rebuiltFrom(std::string bytes) {
    // Changes one byte in sixteen, at offsets 5, 21, 37 and so on: 37500 of 600000. The length
    // stays the same, and a byte of 0xff goes round to 0x00.
    for (std::size_t at = 5; at < bytes.size(); at += 16) bytes[at] = static_cast<char>(bytes[at] + 1);
    return bytes;
}
// Defined in this order because each build is made from the one before. The third differs from the
// second by 1 at each changed offset and from the first by 2.
const std::string buildOne = test::randomBytes(600000, 51);
const std::string buildTwo = rebuiltFrom(buildOne);
const std::string buildThree = rebuiltFrom(buildTwo);

// Writes eight bytes, the lowest first, whatever the machine's own order: 1000 is 0x3e8 and comes
// out as e8 03 and six zeros.
void putNumber(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// Makes a zstd frame of its own from one block. The buffer starts at the largest size zstd may
// need for the input, so the call does not run out of room, and is then cut to what was written.
// An empty block still gives a frame of a few bytes.
std::string packed(const std::string& block) {
    std::string out(ZSTD_compressBound(block.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), block.data(), block.size(), 3));
    return out;
}

// Puts a delta of one record in place of version two's and lists it with its
// true digests: the manifest vouches for it, whatever its records say.
void listDelta(PackedRun& run, std::uint64_t newSize, std::uint64_t added, std::uint64_t copied,
               const std::string& difference, const std::string& extra) {
    // The record is three numbers of eight bytes. The second counts the bytes made from the old
    // file and the differences, the third those taken as they are from extra. Neither is checked
    // against the strings passed in, which is what lets a caller write a record that lies.
    std::string control;
    putNumber(control, 0);
    putNumber(control, added);
    putNumber(control, copied);
    // The differences as the tool writes them: runs of zeros and of changed
    // bytes, and the changed bytes.
    std::string runs;
    std::string changed;
    // Each round takes a run of zeros and the run of changed bytes after it, and writes both
    // lengths. The differences 0 0 0 5 7 0 give the lengths 3, 2, 1, 0 and the changed bytes 5 7.
    // One of the two runs has at least one byte, so the loop moves on.
    for (std::size_t at = 0; at < difference.size();) {
        std::size_t zeros = at;
        while (zeros < difference.size() && difference[zeros] == 0) ++zeros;
        std::size_t end = zeros;
        while (end < difference.size() && difference[end] != 0) ++end;
        for (std::uint64_t value : {zeros - at, end - zeros}) {
            // Seven bits to a byte, the lowest first, with the top bit set while more follow: 1000
            // becomes e8 07. A zero still takes one byte, from the line after the loop, so the
            // lengths stay in pairs.
            for (; value >= 0x80; value >>= 7) runs.push_back(static_cast<char>((value & 0x7f) | 0x80));
            runs.push_back(static_cast<char>(value));
        }
        changed.append(difference, zeros, end - zeros);
        at = end;
    }
    const std::string blocks[4] = {packed(control), packed(runs), packed(changed), packed(extra)};
    std::string delta = "CORVBSD1";
    putNumber(delta, newSize);
    // All four lengths stand before the first block, so the header is 8 + 8 + 4 * 8 = 48 bytes and
    // a block's place follows from it alone: the third begins at 48 plus the lengths of the first
    // two.
    for (const std::string& block : blocks) putNumber(delta, block.size());
    for (const std::string& block : blocks) delta += block;
    test::writeFile(run.deltaFrom(buildTwo), delta);
    const std::string text = run.manifest();
    // An entry is the base's MD5, then the delta's size, SHA-256 and MD5. It replaces the whole
    // attribute, so the delta from the older build is no longer listed. publish must have run
    // first, or there is no attribute to replace.
    const std::string item = test::md5Hex(buildTwo) + ":" + std::to_string(delta.size()) + ":" +
                             test::sha256Hex(delta) + ":" + test::md5Hex(delta);
    run.setManifest(replaced(text, attributeOf(text, "deltas"), item));
}

// The header names the right new size and the digests are true, so the record alone is wrong. With
// 600001 added bytes it goes past the old file of 600000; with 1000 added and 600000 copied it
// comes to 601000 where 600000 are listed.
void listHostileDelta(PackedRun& run, std::uint64_t added, std::uint64_t copied) {
    listDelta(run, buildThree.size(), added, copied, std::string(1000, '\0'), "");
}

class RebuiltCases : public PackedRun, public ::testing::WithParamInterface<int> {
public:
    // The constructor runs before SetUp and the test's body, so publish finds these builds in
    // place of the text versions.
    RebuiltCases() {
        earlier[0] = &buildTwo;
        earlier[1] = &buildOne;
    }
};

// Rows for the builds of random bytes. Where a delta is refused here, the plain file is the next
// request, with no compressed copy between them.
const std::vector<Case>& rebuiltCases() {
    static const std::vector<Case> all = {
        {"the base present: its bsdiff delta", &buildTwo, [](PackedRun&) {}, {deltaName(buildTwo)}, "by its delta"},
        {"the older base present: its own", &buildOne, [](PackedRun&) {}, {deltaName(buildOne)}, "by its delta"},
        {"a corrupt delta: refused by its digest, the plain file instead",
         &buildTwo,
         [](PackedRun& run) {
             std::string delta = test::readFile(run.deltaFrom(buildTwo));
             delta[delta.size() / 2] = static_cast<char>(delta[delta.size() / 2] ^ 0x20);
             test::writeFile(run.deltaFrom(buildTwo), delta);
         },
         {deltaName(buildTwo), "pack.txt"},
         "no delta: the body does not match its digest"},
        {"a truncated delta: refused, the plain file instead",
         &buildTwo,
         [](PackedRun& run) {
             const std::string delta = test::readFile(run.deltaFrom(buildTwo));
             test::writeFile(run.deltaFrom(buildTwo), delta.substr(0, delta.size() - 10));
         },
         {deltaName(buildTwo), "pack.txt"},
         "no delta: the body does not match its digest"},
        {"a delta listed for the base at hand but made from another: never installed",
         &buildTwo,
         [](PackedRun& run) {
             const std::string text = run.manifest();
             const std::string deltas = attributeOf(text, "deltas");
             const std::string one = test::md5Hex(buildOne);
             const std::string two = test::md5Hex(buildTwo);
             // The same exchange by placeholder as for the text versions. All builds are equally
             // long, so the wrong delta applies to its end and only the result's digest tells:
             // where version one held v, version two holds v + 1, and the delta that adds 2 gives
             // v + 3 instead of v + 2.
             std::string swapped = replaced(replaced(replaced(deltas, one, "ONE"), two, one), "ONE", two);
             run.setManifest(replaced(text, deltas, swapped));
             fs::rename(run.deltaFrom(buildTwo), run.root / "spare");
             fs::rename(run.deltaFrom(buildOne), run.deltaFrom(buildTwo));
             fs::rename(run.root / "spare", run.deltaFrom(buildOne));
         },
         {deltaName(buildTwo), "pack.txt"},
         "no delta: the unpacked file does not match its digest"},
        {"a record that reads past the old file: refused, the plain file instead",
         &buildTwo,
         [](PackedRun& run) { listHostileDelta(run, buildTwo.size() + 1, 0); },
         {deltaName(buildTwo), "pack.txt"},
         "no delta: the delta reads past the end of the old file"},
        {"a record that writes past the listed size: refused, the plain file instead",
         &buildTwo,
         [](PackedRun& run) { listHostileDelta(run, 1000, buildThree.size()); },
         {deltaName(buildTwo), "pack.txt"},
         "no delta: the delta writes past the listed size"},
    };
    return all;
}

TEST_P(RebuiltCases, ARebuiltFileComesByItsBsdiffDeltaOrFallsBackInTheSameAttempt) {
    const Case& c = rebuiltCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    test::writeFile(install / FileName, *c.installed);
    publish(buildThree);
    // Checked before the spoiling, which may put another delta in this place. Had the tool chosen
    // the other kind of delta, the cases would pass through different code from the one they are
    // meant for.
    EXPECT_EQ(test::readFile(deltaFrom(*c.installed)).substr(0, 8), "CORVBSD1") << "the tool chose bsdiff's kind";
    c.spoil(*this);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == buildThree);
    EXPECT_EQ(fetchedOfPack(), c.fetched);
    const std::string log = runLog();
    EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
    for (const fs::directory_entry& entry : fs::directory_iterator(install / "data"))
        EXPECT_EQ(entry.path().filename(), "pack.txt") << "nothing of the ways is left behind";
}

// The end of the range is the number of rows in rebuiltCases() and has to be raised by hand with
// the table.
INSTANTIATE_TEST_SUITE_P(Bsdiff, RebuiltCases, ::testing::Range(0, 7));

// A delta large enough to be spooled as it arrives: its three blocks are read
// back from the spool at their own places.
TEST_F(PackedRun, ASpooledBsdiffDeltaIsReadBackAtItsBlocks) {
    earlier[0] = &buildTwo;
    earlier[1] = &buildOne;
    // Five mebibytes of random bytes, which zstd cannot shrink, so that the delta stays above the
    // four mebibytes asserted further down.
    const std::string tail = test::randomBytes(5u << 20, 52);
    test::writeFile(install / FileName, buildTwo);
    publish(buildThree + tail);
    // The difference is new minus old, cut to one byte, so that adding it to the old byte gives
    // the new one even where the sum goes round. Both builds have the same length, so one index
    // serves for both.
    std::string difference;
    for (std::size_t i = 0; i < buildTwo.size(); ++i)
        difference.push_back(static_cast<char>(buildThree[i] - buildTwo[i]));
    // One record for the whole file: 600000 bytes from the old build and the differences, then the
    // tail of 5242880 taken as it is. It takes the place of the delta the tool wrote, so the
    // blocks' layout is known to the test.
    listDelta(*this, buildThree.size() + tail.size(), buildTwo.size(), tail.size(), difference, tail);
    ASSERT_GT(fs::file_size(deltaFrom(buildTwo)), 4u << 20);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == buildThree + tail);
    // A single request shows that the delta itself was applied: had it been refused, a second way
    // would follow in the list.
    EXPECT_EQ(fetchedOfPack(), std::vector<std::string>{deltaName(buildTwo)}) << runLog();
}

TEST_F(PackedRun, OnASignedChannelACopyThatIsNotTheSignedOneIsNeverApplied) {
    test::writeFile(install / FileName, versionTwo);
    publish(versionThree, {"--sign-with", E2E_CHANNEL_KEY_FILE, "--serial", "10"});
    // Both ways spoiled by one byte: each must be refused by its digest.
    for (const fs::path& way : {deltaFrom(versionTwo), compressedCopy()}) {
        std::string bytes = test::readFile(way);
        // The length is kept and the signed manifest is not touched, so both files still go by
        // their listed names and sizes and differ from what was signed in one bit.
        bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 1);
        test::writeFile(way, bytes);
    }
    const test::RunResult result = test::runProgram(E2E_SIGNED_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == versionThree);
    // Each spoiled way is asked for once and given up, and the plain file, which was left as
    // published, ends the list.
    EXPECT_EQ(fetchedOfPack(), (std::vector<std::string>{deltaName(versionTwo), "pack.txt.corvane-zst", "pack.txt"}));
}

// The copy's bytes as the server holds them, spoiled; the listed size of the
// file stays the new version's.
std::string packedWithoutSize(const std::string& bytes) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    // Leaves the unpacked size out of the frame's header. With it there, the decoder could refuse
    // the copy from the header; without it, the excess shows only as the bytes come out.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 19);  // within the listed file: a window it may ask for
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // The whole input goes in with the end directive, and the output has the room of the
    // compression bound, so one call finishes the frame and output.pos is its length.
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// The first block header past the copy's middle turned into one of the
// reserved type: a frame the decoder refuses there.
std::string withBadBlockPastTheMiddle(std::string copy) {
    // Walks from block to block, starting after the frame's header, so that the change falls on a
    // block's header and not within its data. The copy must be a whole frame, as published.
    std::size_t at = ZSTD_frameHeaderSize(copy.data(), copy.size());
    for (;;) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(copy[i]));
        };
        // Three bytes, the lowest first: bit 0 marks the last block, bits 1 and 2 the type, the
        // rest the size. 05 02 00 is 0x205, a last block of type 2 with 64 bytes.
        const std::uint32_t header = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
        const std::uint32_t type = (header >> 1) & 3;
        // Stops at the last block too, so a frame with no block starting past its middle has its
        // last one spoiled and the walk does not leave the copy.
        if (at > copy.size() / 2 || (header & 1) != 0) {
            copy[at] = static_cast<char>(copy[at] | 6);  // type 3: reserved
            return copy;
        }
        // A block of type 1 is a single byte repeated: its size tells how often, and one byte
        // follows its header. For the other types the size is the number of bytes to step over.
        at += 3 + (type == 1 ? 1 : header >> 3);
    }
}

// One row for a copy that is spoiled on its way. Unlike Case, which changes the files on disk, it
// gives the bytes of a one-time reply; the published copy stays as it was.
struct ArrivingCase {
    const char* name;
    // The copy the server sends for the pack's, made from the published one;
    // with listedAsSent, the entry names the spoiled copy's size and digests,
    // as a studio's broken build would.
    std::function<std::string(const std::string& published, const std::string& plain)> sent;
    bool listedAsSent;
    bool unannounced;   // sent chunked, with no length
    bool refusedEarly;  // fewer of its bytes arrive than the copy has
    const char* logSays;
};

class ArrivingCopies : public PackedRun, public ::testing::WithParamInterface<int> {};

// The three flags stand in the order of the fields: listed as sent, unannounced, refused early.
// The two truncated rows send the same bytes and differ in the first flag: against the published
// digests the body fails its digest, and with its own digests listed the decoder has to notice the
// missing end.
const std::vector<ArrivingCase>& arrivingCases() {
    static const std::vector<ArrivingCase> all = {
        {"corrupt in a block past its middle: refused where it shows",
         [](const std::string& copy, const std::string&) { return withBadBlockPastTheMiddle(copy); }, true, false, true,
         "no compressed copy: the copy does not unpack"},
        {"a frame naming no size that unpacks past the file's: refused at the file's size",
         [](const std::string&, const std::string& plain) { return packedWithoutSize(plain + wordText(4u << 20, 41)); },
         true, false, true, "no compressed copy: the copy unpacks to more than the listed size"},
        {"longer than its listed size, sent without a length: refused at that size",
         [](const std::string& copy, const std::string&) { return copy + wordText(4u << 20, 42); }, false, true, true,
         "no compressed copy: the body is larger than its listed"},
        {"truncated: its digest refuses it",
         [](const std::string& copy, const std::string&) { return copy.substr(0, copy.size() - 1000); }, false, false,
         false, "no compressed copy: the body does not match its digest"},
        {"truncated, as listed: the frame is cut short",
         [](const std::string& copy, const std::string&) { return copy.substr(0, copy.size() - 1000); }, true, false,
         false, "no compressed copy: the compressed copy is cut short"},
    };
    return all;
}

// The size comes first, then SHA-256, then MD5: the order of a delta's entry without the base's
// name in front. The tests read the leading number back as the copy's size.
std::string zstAttribute(const std::string& copy) {
    return std::to_string(copy.size()) + ":" + test::sha256Hex(copy) + ":" + test::md5Hex(copy);
}

// Nothing is installed, so the copy is the first way and the plain file the second. The copy is
// sent through an override, and the bytes the run log counts show how much of it was taken before
// the refusal.
TEST_P(ArrivingCopies, ACopyThatIsNotTheFileIsRefusedWhileItArrivesAndThePlainFileTaken) {
    const ArrivingCase& c = arrivingCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    // Enough words that the copy is spooled, and sent slowly enough that a
    // refusal stops the server as well.
    publish(versionThree + wordText(5u << 20, 40), {"--compress-level", "3"});
    const std::string plain = test::readFile(channel / FileName);
    const std::string published = test::readFile(compressedCopy());
    const std::string sent = c.sent(published, plain);
    // Done before the run, as the updater reads the manifest then. Where the flag is off the
    // manifest keeps the published copy's size and digests, and what is sent contradicts them.
    if (c.listedAsSent) {
        const std::string text = manifest();
        setManifest(replaced(text, attributeOf(text, "zst"), zstAttribute(sent)));
    }
    Reply reply(200, sent, {{"ETag", "\"" + test::md5Hex(sent) + "\""}});
    if (c.unannounced) {
        reply.repeatedTo = sent.size();
        reply.unannounced = true;
    } else {
        // Pieces of 64 KiB with 2 ms between them: a mebibyte is 16 pieces and takes about 32 ms.
        reply.pieceBytes = 64u << 10;
        reply.pieceGapMs = 2;
    }
    // The key must equal the request's path exactly, or the published copy would be served
    // instead. The channel's part is joined without a slash, so it has to end in one.
    overrides["/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + "data/pack.txt.corvane-zst"] = reply;
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == plain) << "the plain file, never the copy's";
    EXPECT_EQ(fetchedOfPack(), (std::vector<std::string>{"pack.txt.corvane-zst", "pack.txt"}));
    const std::string log = runLog();
    EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
    // What the updater took of the copy: all it received, less the plain
    // file and the small file's copy.
    std::smatch received;
    // Asserted rather than expected, since the number it captures is used below.
    ASSERT_TRUE(std::regex_search(log, received, std::regex("bytes received: ([0-9]+)"))) << log;
    std::smatch smallCopy;
    // Kept in a variable because the match points into the searched text and is read after the
    // search.
    const std::string listed = manifest();
    std::regex_search(listed, smallCopy, std::regex("zst=\"([0-9]+):[^\"]*\"[^>]*>small.txt"));
    // The plain file is taken whole in each of these cases, so what is left over belongs to the
    // copy. The numbers are unsigned: if less had been received than is subtracted, the result
    // would wrap to a huge one and fail the comparison below.
    const std::uint64_t ofCopy =
        std::stoull(received[1].str()) - plain.size() - (smallCopy.size() > 1 ? std::stoull(smallCopy[1].str()) : 0);
    if (c.refusedEarly) {
        // The copy with a bad block is spoiled just past its middle, so a refusal cannot come
        // before half of it; three quarters leaves room for what was already on its way.
        EXPECT_LT(ofCopy, sent.size() * 3 / 4) << "refused while it arrived, not once it was whole";
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(install / "data"))
        EXPECT_EQ(entry.path().filename(), "pack.txt") << "nothing of the ways is left behind";
}

// The range follows the table's length, so a new row runs without a change here.
INSTANTIATE_TEST_SUITE_P(Spoiled, ArrivingCopies, ::testing::Range(0, static_cast<int>(arrivingCases().size())));

// A row for the choice between a chunk patch and the compressed copy. The installed text is a
// function, so it is made when its case runs.
struct CheapestCase {
    const char* name;
    std::function<std::string()> installed;  // no delta starts from it
    const char* way;                         // as --check names it
    std::vector<std::string> fetched;        // the pack's requests, in order, ranges once
    const char* logSays;
};

class CheapestWay : public PackedRun, public ::testing::WithParamInterface<int> {};

// Neither installed text is an earlier release, so no delta applies. In the first, 3000 bytes are
// replaced and 2000 inserted; in the second, the first 300000 bytes of the pack are foreign and
// the remaining 304000 shared. The chunk index is fetched first in both, because the choice needs
// it.
const std::vector<CheapestCase>& cheapestCases() {
    static const std::vector<CheapestCase> all = {
        {"a few edits: the chunk patch fetches less than the compressed copy",
         [] { return edited(versionThree, 50); },
         "chunks",
         {"pack.txt.corvane-chunks", "pack.txt"},
         nullptr},
        {"half of it rewritten: the compressed copy is smaller than the patch's ranges",
         [] { return wordText(300000, 51) + versionThree.substr(300000); },
         "compressed",
         {"pack.txt.corvane-chunks", "pack.txt.corvane-zst"},
         "by its compressed copy; not patched: its compressed copy is smaller"},
    };
    return all;
}

TEST_P(CheapestWay, TheWayWithTheFewestBytesIsTakenAndCheckSaysTheSame) {
    const CheapestCase& c = cheapestCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    const std::string installed = c.installed();
    test::writeFile(install / FileName, installed);
    // The pack's 604000 bytes are well over the threshold of 65536, while the small file has 3009.
    // With chunks of 4096 on average the pack comes to about 147 of them.
    publish(versionThree, {"--chunk-threshold", "65536", "--chunk-average", "4096"});
    ASSERT_TRUE(fs::exists(channel / (std::string(FileName) + ".corvane-chunks")));
    // The check has to come before the update: it compares the install folder with the manifest,
    // and afterwards the pack would no longer differ.
    const test::RunResult check = test::runProgram(MANIFEST_TOOL, root.path(), std::chrono::seconds(60), {},
                                                   {"--check", install.string(), manifestPath().string()});
    std::smatch line;
    ASSERT_TRUE(std::regex_search(check.out, line, std::regex("data/pack.txt\t([a-z]+)\t([0-9]+)"))) << check.out;
    EXPECT_EQ(line[1].str(), c.way);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == versionThree);
    std::vector<std::string> fetched = fetchedOfPack();
    // Drops repeats that stand next to each other, as a patch may ask for several ranges of the
    // plain file: index, pack, pack becomes index, pack. A return to an earlier way would remain
    // in the list and fail.
    fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
    EXPECT_EQ(fetched, c.fetched) << runLog();
    if (c.logSays != nullptr) {
        EXPECT_NE(runLog().find(c.logSays), std::string::npos) << runLog();
    }
    // Turned into a string so that the texts are compared and not the pointers.
    if (c.way == std::string("chunks")) {
        std::smatch patched;
        const std::string log = runLog();
        ASSERT_TRUE(std::regex_search(log, patched, std::regex("patched: data/pack.txt: [^\n]*"))) << log;
        EXPECT_EQ(patched.str().find("compressed copy"), std::string::npos) << log;
        const std::string zst = attributeOf(manifest(), "zst");
        // The attribute's first number, up to the colon, is the compressed copy's size. The bytes
        // that --check names for the patch must be fewer, or the patch was not the cheaper way.
        EXPECT_LT(std::stoll(line[2].str()), std::stoll(zst.substr(0, zst.find(':')))) << check.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, CheapestWay, ::testing::Range(0, static_cast<int>(cheapestCases().size())));

// A compressed copy large enough to be spooled and continued: its transfer
// breaks off, and the next attempt asks only for the rest of its bytes.
TEST_F(PackedRun, ABrokenCompressedTransferIsContinued) {
    // Twenty-four mebibytes of words, so that even the compressed copy is over the four mebibytes
    // asserted below.
    const std::string large = wordText(24u << 20, 7);
    publish(large, {"--compress-level", "3"});
    const std::string copy = test::readFile(compressedCopy());
    ASSERT_GT(copy.size(), 4u << 20) << "spooled while it arrives";
    // An empty range gives the whole copy, and the tag is formed as the server's handler forms it.
    // The override is used up by the first request, so the second is answered from the file under
    // the same tag, with the rest that its Range header asks for.
    Reply cut = test::byteRangesReply(copy, "");
    cut.headers.emplace_back("ETag", "\"" + test::md5Hex(copy) + "\"");
    cut.cutAfter = copy.size() / 2;
    overrides["/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + "data/pack.txt.corvane-zst"] = cut;
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / FileName) == large);
    // Two requests for the copy and none for the plain file: the break did not make the updater
    // give up this way.
    EXPECT_EQ(fetchedOfPack(), (std::vector<std::string>{"pack.txt.corvane-zst", "pack.txt.corvane-zst"})) << runLog();
    // The list of requests cannot tell a continuation from a fresh start, so the Range header is
    // looked for as well.
    bool continued = false;
    for (const RecordedRequest& request : server->requests())
        if (request.path.find("corvane-zst") != std::string::npos && request.hasHeader("Range")) continued = true;
    EXPECT_TRUE(continued);
}

}  // namespace
}  // namespace corvane
