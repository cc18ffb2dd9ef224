// The check of a manifest's Ed25519 signature, against the known answers of
// RFC 8032 (section 7.1) rather than signatures made by our own code, and the
// channel key's text form.
#include <gtest/gtest.h>

#include "run/channel/manifest_signature.h"

namespace corvane {
namespace {

// Takes the text two hex digits at a time, so "af82" becomes the two bytes 0xaf and 0x82. An empty
// text gives an empty string, and a last digit without a partner is dropped.
std::string bytesOf(const std::string& hex) {
    std::string bytes;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for the empty
    // message.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// All three fields are hex text: 64 digits for the key, 128 for the signature, and two per message
// byte.
struct KnownAnswer {
    const char* publicKey;
    const char* message;
    const char* signature;
};

// The messages are zero, one and two bytes long. Later checks pick answers by position, so keep
// the order when adding to the table.
const KnownAnswer Rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

// Each answer must verify untouched first. Then one input at a time is spoiled, so a refusal can
// only come from that change.
TEST(ManifestSignature, KnownAnswersVerifyAndEverySpoiledOneDoesNot) {
    for (const KnownAnswer& answer : Rfc8032) {
        SCOPED_TRACE(answer.publicKey);
        const ChannelKey key = channelKeyFromHex(answer.publicKey).value();
        const std::string message = bytesOf(answer.message);
        const std::string signature = bytesOf(answer.signature);
        EXPECT_TRUE(manifestSignatureVerifies(key, message, signature));

        EXPECT_FALSE(manifestSignatureVerifies(key, message + " ", signature));
        EXPECT_FALSE(manifestSignatureVerifies(key, message, signature.substr(0, 63)));
        // 65 bytes of which the first 64 are genuine. The string is built with a count because a
        // plain "\0" literal would append nothing.
        EXPECT_FALSE(manifestSignatureVerifies(key, message, signature + std::string(1, '\0')));
        EXPECT_FALSE(manifestSignatureVerifies(key, message, ""));
        // An Ed25519 signature is two halves of 32 bytes, so these are the first and last byte of
        // each half.
        for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
            std::string flipped = signature;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
            EXPECT_FALSE(manifestSignatureVerifies(key, message, flipped)) << "byte " << at;
        }
        // A single changed bit in the key must be enough for a refusal. The copy leaves the
        // genuine key as it was.
        ChannelKey otherKey = key;
        otherKey[5] ^= 0x40;
        EXPECT_FALSE(manifestSignatureVerifies(otherKey, message, signature));
    }
    // Another answer's signature under this key.
    EXPECT_FALSE(manifestSignatureVerifies(channelKeyFromHex(Rfc8032[1].publicKey).value(), bytesOf(Rfc8032[1].message),
                                           bytesOf(Rfc8032[2].signature)));
}

TEST(ManifestSignature, EveryByteCountsANulAndWhatFollowsIncluded) {
    // The signature covers the bytes served; the parser stops at a NUL, the
    // check must not.
    const KnownAnswer& answer = Rfc8032[1];
    const ChannelKey key = channelKeyFromHex(answer.publicKey).value();
    const std::string signature = bytesOf(answer.signature);
    EXPECT_FALSE(manifestSignatureVerifies(key, bytesOf(answer.message) + std::string(1, '\0'), signature));
    // The count of 9 is the NUL plus the eight characters of <files/>. Without it the string would
    // end at the NUL and nothing would be appended.
    EXPECT_FALSE(manifestSignatureVerifies(key, bytesOf(answer.message) + std::string("\0<files/>", 9), signature));
}

TEST(ManifestSignature, ChannelKeyText) {
    const std::string lower = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    std::string upper = lower;
    // std::toupper is undefined for negative values, hence the cast to unsigned char. Digits pass
    // through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An assertion, because the next lines dereference the result.
    ASSERT_TRUE(channelKeyFromHex(lower));
    EXPECT_EQ((*channelKeyFromHex(lower))[0], 0xd7);
    EXPECT_EQ((*channelKeyFromHex(lower))[31], 0x1a);
    EXPECT_EQ(channelKeyFromHex(upper), channelKeyFromHex(lower));
    // The last three have the right length of 64, so only a check of each character can refuse
    // them. Converting pairs with std::stoi, as bytesOf does, would read " 5" as 5 and "0x" as 0.
    for (const std::string& bad : {std::string(), lower.substr(1), lower + "0", lower.substr(0, 63) + "g",
                                   " " + lower.substr(1), lower.substr(0, 62) + "0x"}) {
        EXPECT_FALSE(channelKeyFromHex(bad)) << bad;
    }
    // The build's own setting; empty (the default) gives no key at all.
    EXPECT_EQ(builtInChannelKey(), channelKeyFromHex(PLAIN_MANIFEST_PUBLIC_KEY));
    // A setting of 64 characters that is not all hex fails here, since it gives no key.
    EXPECT_EQ(builtInChannelKey().has_value(), std::string(PLAIN_MANIFEST_PUBLIC_KEY).size() == 64);
}

}  // namespace
}  // namespace corvane
