#include "run/channel/manifest_signature.h"

#include <cryptopp/xed25519.h>

#include <exception>

#include "literals/deployment.h"

namespace corvane {
namespace {

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<ChannelKey> channelKeyFromHex(const std::string& hex) {
    ChannelKey key{};
    if (hex.size() != 2 * key.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

std::optional<ChannelKey> builtInChannelKey() {
    // The build checks the setting's form, so only an empty one gives nothing.
    return channelKeyFromHex(deployment::manifestPublicKey());
}

bool manifestSignatureVerifies(const ChannelKey& key, const std::string& manifest, const std::string& signature) {
    // Crypto++ copies a short signature into its buffer as far as it goes and
    // checks the rest as whatever was there: the length is checked here.
    if (signature.size() != SignatureLength) return false;
    try {
        const CryptoPP::ed25519Verifier verifier(key.data());
        return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(manifest.data()), manifest.size(),
                                      reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    } catch (const std::exception&) {
        // A key that is no curve point cannot vouch for anything.
        return false;
    }
}

}  // namespace corvane
