// What updater-manifest writes for a signed channel: the sha256 of every file
// and the serial, the signature beside the manifest (the very bytes OpenSSL
// gives for the same key), the public key a build is configured with, and the
// key files it refuses before anything is written.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>

#include "openssl_cli.h"
#include "run/channel/manifest_signature.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

// Publishes a small release with the manifest tool and compares the digests, signature and public
// key it gives with those OpenSSL computes for the same files and key. The fixture makes a fresh
// Ed25519 key and three files for every test; the tests then run the tool through one helper and
// read back the manifest and the signature beside it. Other cases cover the serial, the files that
// must stay out of a listing and the key files that must be refused.
ProgramResult tool(const std::vector<std::string>& arguments) {
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    return runProgram(run);
}

class ManifestSigning : public testing::Test {
protected:
    void SetUp() override {
        test::generateEd25519Key(key);
        writeFile(release / "game.exe", "the game");
        writeFile(release / "data/empty.pak", "");
        // 3 << 20 is 3145728 bytes; with the empty file above, the digests are tested at both a
        // zero and a multi-megabyte length.
        writeFile(release / "data/large.pak", std::string(3 << 20, 'L'));
    }
    TempFolder temp;
    fs::path key = temp / "studio.pem";
    fs::path release = temp / "release";
    fs::path manifest = temp / "list.xml";
    fs::path signature = temp / "list.xml.sig";
};

TEST_F(ManifestSigning, TheSignatureIsOpenSslsAndVerifiesWithThePrintedKey) {
    ProgramResult result = tool({release.string(), "-o", manifest.string(), "--sign-with", key.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Both files are kept in memory here because the second publishing further down overwrites
    // them, while the verification needs the document and signature of the same run.
    const std::string document = readFile(manifest);
    const std::string signed_ = readFile(signature);
    EXPECT_EQ(signed_.size(), 64u);
    // Ed25519 signatures are deterministic, so two signers with the same key and message must
    // agree byte for byte, not merely both verify.
    EXPECT_EQ(signed_, test::signWithOpenSsl(key, manifest));

    // The key as a build takes it, from the private key and from its public half alike.
    const std::string publicHex = test::publicKeyHexWithOpenSsl(key);
    EXPECT_EQ(tool({"--public-key", key.string()}).out, publicHex + "\n");
    test::runOpenSsl({"pkey", "-in", key.string(), "-pubout", "-out", (temp / "public.pem").string()});
    EXPECT_EQ(tool({"--public-key", (temp / "public.pem").string()}).out, publicHex + "\n");
    EXPECT_TRUE(manifestSignatureVerifies(channelKeyFromHex(publicHex).value(), document, signed_));

    // Publishing again replaces both; nothing else is left beside them.
    ASSERT_EQ(tool({release.string(), "-o", manifest.string(), "--sign-with", key.string(), "--serial", "9"}).exitCode,
              0);
    // The new serial changes the manifest's bytes, so a signature left over from the first run
    // would not match.
    EXPECT_EQ(readFile(signature), test::signWithOpenSsl(key, manifest));
    EXPECT_EQ(snapshotTree(temp.path()).size(), snapshotTree(release).size() + 5);  // release/, key, list, sig, public
}

TEST_F(ManifestSigning, EveryFileCarriesItsSha256AndTheFilesElementTheSerial) {
    // Without --serial the tool takes the time of publishing in seconds since the epoch, so the
    // clock is read on both sides of the run to bracket it.
    const auto before = std::chrono::system_clock::now();
    ProgramResult result = tool({release.string(), "-o", manifest.string()});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(fs::exists(signature));  // unsigned unless asked

    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(manifest.c_str()));
    const pugi::xml_node files = document.child("files");
    // Cuts to whole seconds like the serial: a run begun at 100.9 may carry serial 100, which a
    // comparison with the uncut time would reject.
    const auto seconds = [](auto time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    };
    const long long serial = std::stoll(files.attribute("serial").value());
    EXPECT_GE(serial, seconds(before));
    EXPECT_LE(serial, seconds(after));
    std::size_t listed = 0;
    for (pugi::xml_node file : files.children("file")) {
        const fs::path location = release / file.text().get();
        EXPECT_EQ(file.attribute("hash").value(), md5Hex(readFile(location))) << location;
        EXPECT_EQ(file.attribute("sha256").value(), test::sha256HexWithOpenSsl(location)) << location;
        ++listed;
    }
    // Without this count, a manifest with no file elements would skip the loop and pass.
    EXPECT_EQ(listed, 3u);

    // The two ends of the unsigned 64-bit range; the larger would not fit a signed number. With no
    // -o the manifest arrives on standard output.
    for (const std::string serialText : {"0", "18446744073709551615"}) {
        ProgramResult given = tool({release.string(), "--serial", serialText});
        ASSERT_EQ(given.exitCode, 0) << given.err;
        EXPECT_NE(given.out.find("<files serial=\"" + serialText + "\">"), std::string::npos) << given.out;
    }
}

TEST_F(ManifestSigning, TheUpdatersSerialRecordAndTheSignatureAreNeverListed) {
    writeFile(release / PLAIN_SERIAL_FILE_NAME, "1797236932\n");  // an install copied as a release
    writeFile(release / (std::string(PLAIN_SERIAL_FILE_NAME) + ".new"), "1797236933\n");
    writeFile(release / (std::string("data/") + PLAIN_SERIAL_FILE_NAME), "a release file deeper down");
    const fs::path inside = release / MANIFEST_NAME;
    for (int round = 0; round < 2; ++round) {  // the second round finds the first's manifest and signature
        ProgramResult result = tool({release.string(), "-o", inside.string(), "--sign-with", key.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        pugi::xml_document document;
        ASSERT_TRUE(document.load_file(inside.c_str()));
        std::vector<std::string> listed;
        for (pugi::xml_node file : document.child("files").children("file")) listed.push_back(file.text().get());
        // Only the serial record at the top level and its .new file are left out; the same name
        // under data/ is an ordinary release file and stays listed.
        EXPECT_EQ(listed, (std::vector<std::string>{std::string("data/") + PLAIN_SERIAL_FILE_NAME, "data/empty.pak",
                                                    "data/large.pak", "game.exe"}));
    }

    // --check leaves the updater's own files out as well, should a manifest list them.
    fs::create_directories(temp / "install");
    std::string listing = "<files>";
    // The install folder is empty, so any entry not left out would be reported missing. Four are
    // listed and only x.txt may appear.
    for (const std::string name :
         {PLAIN_SERIAL_FILE_NAME, UPDATER_VERIFY_RECORD_FILE_NAME, UPDATER_RUN_LOG_FILE_NAME, "x.txt"})
        listing += std::string("<file hash=\"") + md5Hex("x") + "\">" + name + "</file>";
    writeFile(temp / "listing.xml", listing + "</files>");
    ProgramResult check = tool({"--check", (temp / "install").string(), (temp / "listing.xml").string()});
    EXPECT_EQ(check.out, "missing\tx.txt\twhole\t?\n");
}

TEST_F(ManifestSigning, KeysThatCannotSignAreRefusedBeforeAnythingIsWritten) {
    test::runOpenSsl({"pkey", "-in", key.string(), "-pubout", "-out", (temp / "public.pem").string()});
    test::runOpenSsl({"genpkey", "-algorithm", "x25519", "-out", (temp / "x25519.pem").string()});
    const std::string pem = readFile(key);
    // Half of the file keeps the opening PEM line but loses the closing one, so it must be refused
    // as no PEM file at all.
    writeFile(temp / "cut.pem", pem.substr(0, pem.size() / 2));
    writeFile(temp / "text.pem", "not a key at all\n");
    const std::string secretLine = pem.substr(pem.find('\n') + 1, 20);
    // Each key file is paired with the part of the message that must explain its refusal. The last
    // one is a folder, which exists but cannot be read as a file.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {(temp / "missing.pem").string(), "cannot read"},
        {(temp / "text.pem").string(), "not a PEM key file"},
        {(temp / "cut.pem").string(), "not a PEM key file"},
        {(temp / "public.pem").string(), "holds a public key"},
        {(temp / "x25519.pem").string(), "holds no Ed25519 key"},
        {temp.path().string(), "cannot read"},
    };
    for (const auto& [file, why] : keys) {
        ProgramResult result = tool({release.string(), "-o", manifest.string(), "--sign-with", file});
        EXPECT_EQ(result.exitCode, 2) << file;
        EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(secretLine), std::string::npos) << "the key's text was shown";
        // The manifest path is shared by all rounds and no round may create it, so its presence
        // would show that the tool wrote before it had checked the key.
        EXPECT_FALSE(fs::exists(manifest)) << file;
        EXPECT_FALSE(fs::exists(signature)) << file;
        // A public key cannot sign but is valid input for --public-key, so it alone is spared this
        // second refusal.
        if (file != (temp / "public.pem").string()) {
            EXPECT_EQ(tool({"--public-key", file}).exitCode, 2) << file;
        }
    }
}

}  // namespace
}  // namespace corvane::toolstest
