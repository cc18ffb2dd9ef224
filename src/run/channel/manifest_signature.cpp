#include "run/channel/manifest_signature.h"

#include <cryptopp/xed25519.h>

#include <exception>

#include "files/listed_digest.h"
#include "literals/deployment.h"

namespace corvane {

std::optional<ChannelKey> channelKeyFromHex(const std::string& hex) {
    ChannelKey key{};
    if (!readHexDigest(hex.data(), hex.size(), key.data(), key.size())) return std::nullopt;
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
