// Hostile or broken input from the server and the install folder: a manifest of
// 100,000 entries, deeply nested XML, invalid UTF-8 in paths, NUL bytes, entity
// tricks, and configuration files in UTF-16. Each run ends with exit code 0 and
// the outcome the design gives it, and the next run with a proper manifest
// leaves exactly the release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "fault_fixture.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
    for (char c : ascii) {
        if (bigEndian) out.push_back('\0');
        out.push_back(c);
        if (!bigEndian) out.push_back('\0');
    }
    return out;
}

// Writes a small file with plain system calls: the 100,000 files of the large
// manifest would otherwise take most of the test's time to set up.
void writeSmallFile(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

TEST_F(FaultFixture, ManifestOfOneHundredThousandEntries) {
    // 100,000 entries naming 5,000 files, each listed 20 times, all current but
    // five: the whole list is parsed and every entry checked; the five are
    // fetched once each.
    for (int folder = 0; folder < 50; ++folder) fs::create_directories(install / ("d" + std::to_string(folder)));
    std::string manifest = "<files>\n";
    manifest.reserve(100000 * 64);
    for (int i = 0; i < 100000; ++i) {
        const int file = i % 5000;
        const std::string path = "d" + std::to_string(file % 50) + "/f" + std::to_string(file);
        const bool stale = file % 1000 == 7;
        const std::string content = stale ? "fresh " + path : std::to_string(file);
        if (i < 5000) {
            release[path] = content;
            if (stale) {
                writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / path, content);
            } else {
                writeSmallFile(install / path, content);
            }
        }
        manifest += "<file hash=\"" + md5Hex(content) + "\">" + path + "</file>\n";
    }
    writeManifest(manifest + "</files>\n");

    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    std::cout << "  100,000 entries checked in " << result.elapsed.count() << " ms" << std::endl;
    EXPECT_EQ(server->requestCount(), 1 + 5);
    EXPECT_EQ(differences(installed(), release), "");
}

struct ManifestCase {
    const char* name;
    std::string manifest;  // served as the manifest
    bool launches;         // true: parses, the client starts; false: the run ends quietly
    Files installs;        // what the run leaves (besides the untouched install)
};
// Test listings show the case by its name.
void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.name; }

class HostileManifest : public FaultFixture, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(HostileManifest, EndsWithItsOutcomeAndTheNextRunRepairs) {
    const ManifestCase& c = GetParam();
    release = {{"a.txt", "release a"}, {"bad\xff\xfe name.bin", "latin-1 named"}, {"data/\xc3(.txt", "broken utf-8"}};
    for (const auto& [path, content] : release) writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / path, content);
    put("a.txt", "old a");
    writeManifest(c.manifest);

    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_EQ(clientRan(c.launches ? seconds(5) : milliseconds(300)), c.launches);
    Files expected = {{"a.txt", "old a"}};
    for (const auto& [path, content] : c.installs) expected[path] = content;
    EXPECT_EQ(differences(installed(), expected), "");

    publish(release);
    expectCleanRunRestoresRelease();
}

std::string entry(const std::string& path, const std::string& content) {
    return "<file hash=\"" + md5Hex(content) + "\">" + path + "</file>";
}

std::string nested(int depth, const std::string& inner) {
    std::string text;
    text.reserve(static_cast<std::size_t>(depth) * 7 + inner.size());
    for (int i = 0; i < depth; ++i) text += "<x>";
    text += inner;
    for (int i = 0; i < depth; ++i) text += "</x>";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileManifest,
    ::testing::Values(
        ManifestCase{"deeply_nested_inside_files",
                     "<files>" + entry("a.txt", "release a") + nested(200000, entry("data/deep.txt", "x")) + "</files>",
                     true,
                     {{"a.txt", "release a"}}},
        ManifestCase{"deeply_nested_around_files",
                     nested(200000, "<files>" + entry("a.txt", "release a") + "</files>"),
                     true,
                     {}},
        ManifestCase{"deeply_nested_unclosed", "<files>" + std::string(600000, '<') + "x>", false, {}},
        ManifestCase{"invalid_utf8_paths",
                     "<files>" + entry("bad\xff\xfe name.bin", "latin-1 named") +
                         entry("data/\xc3(.txt", "broken utf-8") + "</files>",
                     true,
                     {{"bad\xff\xfe name.bin", "latin-1 named"}, {"data/\xc3(.txt", "broken utf-8"}}},
        ManifestCase{"nul_between_entries",
                     "<files>" + entry("a.txt", "release a") + "</files>" + std::string("\0", 1) + "<files>" +
                         entry("data/\xc3(.txt", "broken utf-8") + "</files>",
                     true,
                     {{"a.txt", "release a"}}},
        ManifestCase{"nul_inside_an_entry",
                     "<files>" + entry("a.t", "x") + std::string("\0", 1) + "xt</file></files>",
                     false,
                     {}},
        ManifestCase{
            "entity_expansion",
            std::string("<!DOCTYPE files [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><files>") +
                "<file hash=\"&c;&c;&c;&c;\">a.txt</file></files>",
            true,
            {{"a.txt", "release a"}}},
        ManifestCase{"utf16_manifest", utf16("<files>" + entry("a.txt", "release a") + "</files>", false), false, {}},
        ManifestCase{"binary_garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, {}}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

struct ConfigCase {
    const char* name;
    std::string config;
    std::string channel;  // the channel the run must use
};
// Test listings show the case by its name.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class ConfigurationFile : public FaultFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationFile, SelectsItsChannel) {
    const ConfigCase& c = GetParam();
    release = {{"a.txt", "from " + c.channel}};
    // Joined as text: the channel may be empty, and "/" must not make the
    // server's folder the file system's root.
    const std::string folder = served.string() + "/" + c.channel;
    for (const auto& [path, content] : release) writeFile(folder + path, content);
    writeFile(folder + PLAIN_MANIFEST_FILE_NAME, manifestFor(release));
    put(PLAIN_CONFIG_FILE_NAME, c.config);

    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    Files got = installed();
    got.erase(PLAIN_CONFIG_FILE_NAME);
    EXPECT_EQ(got, release);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigurationFile,
    ::testing::Values(ConfigCase{"utf16le_with_bom",
                                 utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><channel>beta</channel>", false),
                                 "beta/"},
                      ConfigCase{"utf16be_with_bom", utf16("<channel>beta</channel>", true), "beta/"},
                      ConfigCase{"utf16le_without_bom",
                                 utf16("<?xml version=\"1.0\"?><channel>beta</channel>", false).substr(2), "beta/"},
                      ConfigCase{"invalid_utf8_name", "<channel>b\xff\xfe</channel>", "b\xff\xfe/"},
                      ConfigCase{"nul_inside", std::string("<channel>beta</channel>\0<channel>x", 34), "beta/"},
                      ConfigCase{"deeply_nested", nested(200000, "<channel>x</channel>"), "/"},
                      ConfigCase{"binary_garbage", std::string("\0\x01\x02\xff", 4), PLAIN_DEFAULT_CHANNEL_PART}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
