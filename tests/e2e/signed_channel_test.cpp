// A signed channel end to end. The build with the test channel key uses a
// manifest signed by updater-manifest or by OpenSSL, and refuses every manifest
// its key does not vouch for before anything is checked, fetched or written;
// the keyless build never asks for a signature and ignores serials.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "loopback_server.h"
#include "openssl_cli.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Reply;
using Files = std::map<std::string, std::string>;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string Record = "client_record.txt";
const std::string SerialFile = PLAIN_SERIAL_FILE_NAME;
const std::string ManifestPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + PLAIN_MANIFEST_FILE_NAME;
const std::string SignaturePath = ManifestPath + ".sig";

// The test harness's manifest with a serial (and a channel, when given) on its
// files element.
std::string manifestWithSerial(const Files& files, const std::string& serial, const std::string& channel = {}) {
    std::string manifest = test::manifestFor(files);
    const std::string plain = "<files>";
    const std::string named = channel.empty() ? std::string() : " channel=\"" + channel + "\"";
    manifest.replace(manifest.find(plain), plain.size(), "<files serial=\"" + serial + "\"" + named + ">");
    return manifest;
}

// The channel the test builds use without a configuration file.
std::string defaultChannel() {
    std::string channel = PLAIN_DEFAULT_CHANNEL_PART;
    if (!channel.empty() && channel.back() == '/') channel.pop_back();
    return channel;
}

// Public: the refusal table's cases reach into it.
class SignedChannelRun : public ::testing::Test {
public:
    test::TempDir root;
    fs::path channel = root / (std::string("served/") + PLAIN_DEFAULT_CHANNEL_PART);
    fs::path manifest = channel / PLAIN_MANIFEST_FILE_NAME;
    fs::path signature = channel / (std::string(PLAIN_MANIFEST_FILE_NAME) + ".sig");
    fs::path install = root / "install";
    std::unique_ptr<LoopbackServer> server;

    void SetUp() override {
        fs::create_directories(channel);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        restartServer();
    }

    // A fresh record of requests and no canned replies.
    void restartServer() {
        server.reset();
        server = std::make_unique<LoopbackServer>(E2E_PORT);
        server->serveDirectory(root / "served");
    }

    // The release's files and a manifest with the serial, signed by OpenSSL.
    void publishSignedByOpenSsl(const Files& files, const std::string& serial,
                                const fs::path& key = E2E_CHANNEL_KEY_FILE, const std::string& channelName = {}) {
        for (const auto& [path, content] : files) test::writeFile(channel / path, content);
        test::writeFile(manifest, manifestWithSerial(files, serial, channelName));
        test::writeFile(signature, test::signWithOpenSsl(key, manifest));
    }

    test::RunResult run(const char* updater = E2E_SIGNED_UPDATER) { return test::runProgram(updater, install); }

    // The install's files apart from the client, its record, the serial record,
    // the verification record and the run log.
    Files installed() {
        Files files = test::snapshot(install);
        files.erase(Client);
        files.erase(Record);
        files.erase(SerialFile);
        files.erase(PLAIN_VERIFY_RECORD_FILE_NAME);
        files.erase(PLAIN_RUN_LOG_FILE_NAME);
        return files;
    }
    std::string acceptedSerial() {
        return fs::exists(install / SerialFile) ? test::readFile(install / SerialFile) : "(none)";
    }
    bool clientRan() {
        const bool ran = test::waitFor([&] { return fs::exists(install / Record); }, std::chrono::seconds(20));
        fs::remove(install / Record);
        return ran;
    }
    bool clientStayedAway() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !fs::exists(install / Record);
    }
    std::size_t requestsOf(const std::string& path) {
        const auto paths = server->requestedPaths();
        return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
    }
};

void expectQuiet(const test::RunResult& result) {
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(SignedChannelRun, AReleaseSignedByTheToolIsInstalledAndItsSerialRecorded) {
    // The fixture key pair and the key the twin was built with belong together.
    ASSERT_EQ(test::publicKeyHexWithOpenSsl(E2E_CHANNEL_KEY_FILE), E2E_CHANNEL_KEY_HEX);
    const Files release = {{"client.dat", "core v2"}, {"data/level.pak", std::string(300000, 'l')}};
    for (const auto& [path, content] : release) test::writeFile(channel / path, content);
    test::writeFile(install / "client.dat", "core v1");
    test::runToolOrThrow({MANIFEST_TOOL, channel.string(), "-o", manifest.string(), "--sign-with", E2E_CHANNEL_KEY_FILE,
                          "--serial", "1000"});

    expectQuiet(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);
    EXPECT_EQ(acceptedSerial(), "1000\n");
    EXPECT_EQ(requestsOf(SignaturePath), 1u);
}

TEST_F(SignedChannelRun, SerialsNeverGoBack) {
    publishSignedByOpenSsl({{"a.txt", "release 200"}}, "200");
    expectQuiet(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release 200"}}));
    EXPECT_EQ(acceptedSerial(), "200\n");

    // An older release, validly signed: served again, it is refused.
    publishSignedByOpenSsl({{"a.txt", "release 150"}}, "150");
    expectQuiet(run());
    EXPECT_TRUE(clientStayedAway());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release 200"}}));
    EXPECT_EQ(acceptedSerial(), "200\n");

    // The same serial again is accepted; a higher one moves the record on.
    publishSignedByOpenSsl({{"a.txt", "release 200, republished"}}, "200");
    expectQuiet(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release 200, republished"}}));
    publishSignedByOpenSsl({{"a.txt", "release 18446744073709551615"}}, "18446744073709551615");
    expectQuiet(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(acceptedSerial(), "18446744073709551615\n");
}

// Each case starts from a release signed correctly with serial 10 and spoils
// one thing; the run must end quietly with nothing fetched but the manifest and
// its signature, the install untouched and no client started.
struct Spoiler {
    const char* name;
    std::function<void(SignedChannelRun&)> spoil;
};

TEST_F(SignedChannelRun, EveryManifestTheKeyDoesNotVouchForEndsTheRunQuietly) {
    test::TempDir keys;
    test::generateEd25519Key(keys / "other.pem");
    const Files release = {{"a.txt", "release a"}};
    const std::vector<Spoiler> spoilers = {
        {"unsigned", [](SignedChannelRun& t) { fs::remove(t.signature); }},
        {"signature answering 404 with the right bytes",
         [](SignedChannelRun& t) {
             t.server->reply(SignaturePath, Reply{404, test::readFile(t.signature)});
         }},
        {"signature answering 500",
         [](SignedChannelRun& t) {
             t.server->reply(SignaturePath, Reply{500, ""});
         }},
        {"signature of other bytes",
         [&](SignedChannelRun& t) {
             test::writeFile(keys / "other.xml", manifestWithSerial({{"a.txt", "something else"}}, "10"));
             test::writeFile(t.signature, test::signWithOpenSsl(E2E_CHANNEL_KEY_FILE, keys / "other.xml"));
         }},
        {"signature by another key",
         [&](SignedChannelRun& t) {
             test::writeFile(t.signature, test::signWithOpenSsl(keys / "other.pem", t.manifest));
         }},
        {"truncated signature",
         [](SignedChannelRun& t) { test::writeFile(t.signature, test::readFile(t.signature).substr(0, 63)); }},
        {"signature with a line break after it",
         [](SignedChannelRun& t) { test::writeFile(t.signature, test::readFile(t.signature) + "\n"); }},
        {"signature transfer broken off",
         [](SignedChannelRun& t) {
             Reply reply{200, test::readFile(t.signature)};
             reply.cutAfter = 20;
             reply.stallMs = 300;
             t.server->reply(SignaturePath, reply);
         }},
        {"manifest changed by one byte after signing",
         [](SignedChannelRun& t) {
             std::string text = test::readFile(t.manifest);
             const std::size_t at = text.find("hash=\"") + 6;
             text[at] = text[at] == '0' ? '1' : '0';
             test::writeFile(t.manifest, text);
         }},
        {"lower serial than the last accepted",
         [](SignedChannelRun& t) { test::writeFile(t.install / SerialFile, "11\n"); }},
        {"signed for another channel",
         [](SignedChannelRun& t) {
             t.publishSignedByOpenSsl({{"a.txt", "release a"}}, "10", E2E_CHANNEL_KEY_FILE, "beta");
         }},
        {"signed for the channel's name in another case",
         [](SignedChannelRun& t) {
             std::string upper = defaultChannel();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             t.publishSignedByOpenSsl({{"a.txt", "release a"}}, "10", E2E_CHANNEL_KEY_FILE, upper);
         }},
        {"signature answer far longer than a signature",
         [](SignedChannelRun& t) {
             t.server->reply(SignaturePath, Reply{200, test::readFile(t.signature) + std::string(1 << 20, 's')});
         }},
        {"serial that is no number",
         [](SignedChannelRun& t) {
             test::writeFile(t.manifest, manifestWithSerial({{"a.txt", "release a"}}, "12x"));
             test::writeFile(t.signature, test::signWithOpenSsl(E2E_CHANNEL_KEY_FILE, t.manifest));
         }},
    };
    for (const Spoiler& spoiler : spoilers) {
        SCOPED_TRACE(spoiler.name);
        fs::remove_all(install);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        test::writeFile(install / "a.txt", "old a");
        publishSignedByOpenSsl(release, "10");
        restartServer();
        spoiler.spoil(*this);
        const std::string serialBefore = acceptedSerial();

        expectQuiet(run());
        EXPECT_TRUE(clientStayedAway());
        EXPECT_EQ(installed(), (Files{{"a.txt", "old a"}}));
        EXPECT_EQ(acceptedSerial(), serialBefore);
        // (A signature that does not fit the manifest is asked for again,
        // with the manifest, before the run ends.)
        auto requested = server->requestedPaths();
        std::sort(requested.begin(), requested.end());
        requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
        EXPECT_EQ(requested, (std::vector<std::string>{ManifestPath, SignaturePath}));
    }
}

// The tool names the channel in the manifest it signs; this install's channel
// is accepted, and a manifest that names none (signed before the tool wrote
// the name) as before.
TEST_F(SignedChannelRun, AManifestSignedForThisChannelOrForNoneIsUsed) {
    for (const std::string& named : {defaultChannel(), std::string()}) {
        SCOPED_TRACE(named.empty() ? "no channel named" : named);
        fs::remove_all(channel);
        fs::create_directories(channel);
        test::writeFile(channel / "a.txt", "release a for " + named);
        std::vector<std::string> command = {MANIFEST_TOOL, channel.string(),     "-o",       manifest.string(),
                                            "--sign-with", E2E_CHANNEL_KEY_FILE, "--serial", "500"};
        if (!named.empty()) command.insert(command.end(), {"--channel", named});
        test::runToolOrThrow(command);
        const std::string text = test::readFile(manifest);
        EXPECT_EQ(text.find("channel=\"") != std::string::npos, !named.empty()) << text;
        expectQuiet(run());
        ASSERT_TRUE(clientRan());
        EXPECT_EQ(installed(), (Files{{"a.txt", "release a for " + named}}));
    }
}

// The serial record lies in a folder players can write: one far beyond the
// release (2^64-1 locked every later release out) is not trusted, and the
// release's serial takes its place; one within reach still guards.
TEST_F(SignedChannelRun, ARecordedSerialFarAheadOfTheReleaseIsNotTrusted) {
    test::writeFile(install / SerialFile, "18446744073709551615\n");
    publishSignedByOpenSsl({{"a.txt", "release 1800000000"}}, "1800000000");
    expectQuiet(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release 1800000000"}}));
    EXPECT_EQ(acceptedSerial(), "1800000000\n");

    test::writeFile(install / SerialFile, "1800086400\n");  // a day ahead: a newer release was accepted
    publishSignedByOpenSsl({{"a.txt", "release 1800000001"}}, "1800000001");
    expectQuiet(run());
    EXPECT_TRUE(clientStayedAway());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release 1800000000"}}));
}

// A release day behind a CDN: the edge that answers has the new manifest but
// still the old signature. Both are asked for again past the caches (after
// about 1 s, then 2 s more), and a pair that agrees by the third try is used;
// one that never does ends the run as any refused manifest does. A pair that
// agrees at once is asked for once, as before.
struct Propagation {
    const char* name;
    int staleSignatures;  // answers with the old signature before the new one
    bool clientStarts;
    std::size_t tries;
    const char* logged;  // the manifest's line in the run log holds this
};

TEST_F(SignedChannelRun, AManifestAndSignatureThatDisagreeAreAskedForAgainPastCaches) {
    const Files oldRelease = {{"a.txt", "release 10"}};
    const Files newRelease = {{"a.txt", "release 20"}};
    publishSignedByOpenSsl(oldRelease, "10");
    const std::string oldSignature = test::readFile(signature);
    publishSignedByOpenSsl(newRelease, "20");
    const std::string newManifest = test::readFile(manifest);
    const std::string newSignature = test::readFile(signature);
    fs::remove(manifest);
    fs::remove(signature);
    const std::vector<Propagation> cases = {
        {"agreeing at once", 0, true, 1, "used"},
        {"agreeing on the third try", 2, true, 3, "its signature disagrees, asked again past caches; HTTP 200, "},
        {"never agreeing", 1000, false, 3, "its signature disagrees, not used"},
    };
    for (const Propagation& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        restartServer();
        auto signatures = std::make_shared<std::atomic<int>>(0);
        server->reply(ManifestPath, Reply{200, newManifest});
        server->fallback([&, signatures](const test::RecordedRequest& request) {
            if (request.path != SignaturePath) return Reply{404, "not found"};
            return Reply{200, (*signatures)++ < c.staleSignatures ? oldSignature : newSignature};
        });

        const test::RunResult result = run();
        expectQuiet(result);
        if (c.clientStarts) {
            EXPECT_TRUE(clientRan());
            EXPECT_EQ(installed(), newRelease);
        } else {
            EXPECT_TRUE(clientStayedAway());
            EXPECT_EQ(installed(), Files{});
        }
        // Pauses of about 1 s and 2 s between the tries, nothing more.
        if (c.tries == 3) {
            EXPECT_GE(result.elapsed, std::chrono::milliseconds(2900));
            EXPECT_LT(result.elapsed, std::chrono::seconds(15));
        }
        for (const std::string& path : {ManifestPath, SignaturePath}) {
            std::vector<test::RecordedRequest> asked;
            for (const test::RecordedRequest& request : server->requests())
                if (request.path == path) asked.push_back(request);
            ASSERT_EQ(asked.size(), c.tries) << path;
            for (std::size_t i = 0; i < asked.size(); ++i) {
                const std::string expected = i == 0 ? "" : "no-cache";
                EXPECT_EQ(asked[i].header("Cache-Control"), expected) << path << " try " << i + 1;
                EXPECT_EQ(asked[i].header("Pragma"), expected) << path << " try " << i + 1;
            }
        }
        const std::string log = test::readFile(install / PLAIN_RUN_LOG_FILE_NAME);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// The manifest is held whole until it is parsed and its signature checked: a
// body beyond the build's bound (64 MiB) is refused while it arrives, signed
// channel or not, announced or not, and never asked for again. The run then
// ends as for a manifest that does not parse, and its memory stays far below
// what the server sent (at most the bound, a growing buffer's copy and, under
// AddressSanitizer, its quarantine: 113 MB, 220 MB with the sanitizer).
TEST_F(SignedChannelRun, AManifestBeyondTheBoundIsRefusedWhileItArrives) {
    constexpr std::size_t Sent = 512u << 20;
    const std::string entry = "<file hash=\"0123456789abcdef0123456789abcdef\">pack/data.bin</file>\n";
    const struct {
        const char* name;
        const char* updater;
        bool announced;
    } cases[] = {
        {"signed, length announced", E2E_SIGNED_UPDATER, true},
        {"signed, length never announced", E2E_SIGNED_UPDATER, false},
        {"unsigned, length announced", E2E_UPDATER, true},
        {"unsigned, length never announced", E2E_UPDATER, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        test::writeFile(install / "a.txt", "old a");
        restartServer();
        Reply huge{200, "<files serial=\"10\">\n" + entry};
        huge.repeatedTo = Sent;
        huge.unannounced = !c.announced;
        server->reply(ManifestPath, huge);
        server->reply(SignaturePath, Reply{200, std::string(64, 's')});

        const test::RunResult result = run(c.updater);
        expectQuiet(result);
        EXPECT_TRUE(clientStayedAway());
        EXPECT_EQ(installed(), (Files{{"a.txt", "old a"}}));
        EXPECT_EQ(requestsOf(ManifestPath), 1u);
        EXPECT_LT(result.peakResidentBytes, Sent / 2);
        const std::string log = test::readFile(install / PLAIN_RUN_LOG_FILE_NAME);
        EXPECT_NE(log.find("(the body is larger than 67108864 bytes), not used\n"), std::string::npos) << log;
    }
}

TEST_F(SignedChannelRun, AKeylessBuildNeverAsksForASignatureAndIgnoresSerials) {
    publishSignedByOpenSsl({{"a.txt", "release a"}}, "3");
    test::writeFile(signature, "not a signature");
    test::writeFile(install / SerialFile, "99\n");

    expectQuiet(run(E2E_UPDATER));
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"a.txt", "release a"}}));
    EXPECT_EQ(acceptedSerial(), "99\n");
    auto requested = server->requestedPaths();
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested,
              (std::vector<std::string>{"/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + "a.txt", ManifestPath}));
}

}  // namespace
}  // namespace corvane
