/*
 * Loads Ed25519 keys from PEM files, signs messages and gives the public key as hex. Both loaders
 * share readKeyFile(), which decodes the first PEM block, and accept the result only when label,
 * fixed prefix and exact length match, so no general DER parser is needed. A signing key's public
 * half is computed from its secret half.
 */
#include "signing_key.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/xed25519.h>

#include <algorithm>
#include <fstream>

#include "files/listed_digest.h"

namespace corvane::tools {
namespace {

// The DER of an Ed25519 key (RFC 8410) is a fixed prefix and the 32 key bytes;
// OpenSSL writes exactly these forms. A PKCS#8 key that also carries its public
// half is longer and not accepted: OpenSSL does not write it, and a key that
// names a public half of its own could name the wrong one.
const std::string PrivateKeyPrefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
const std::string PublicKeyPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
constexpr std::size_t KeyBytes = 32;
constexpr std::size_t MaxPemBytes = 64 * 1024;

// Wipes what it holds when it goes: the texts a private key passes through.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() {
        if (!text.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&text[0]), text.size());
    }
};

// The first PEM block of a key file, decoded.
struct PemKey {
    std::string label;  // "PRIVATE KEY", "PUBLIC KEY"
    SecretText der;
};

// Fills the caller's object instead of returning one, because SecretText can be neither copied nor
// moved.
void readKeyFile(const std::filesystem::path& pemFile, PemKey& key) {
    SecretText text;
    {
        std::ifstream in(pemFile, std::ios::binary);
        char buffer[4096];
        // May read up to one buffer past the limit, which is how a file that is too long shows
        // itself in the size test below.
        while (in && text.text.size() <= MaxPemBytes) {
            in.read(buffer, sizeof buffer);
            text.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        // Comes before the check, so the buffer is wiped when the file is refused too.
        CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(buffer), sizeof buffer);
        // Only reaching the end sets eof, so a file that could not be opened or failed midway is
        // refused here.
        if (!in.eof() || text.text.size() > MaxPemBytes) throw KeyError("cannot read the key file " + pemFile.string());
    }
    const std::string begin = "-----BEGIN ";
    const std::size_t start = text.text.find(begin);
    // A missing BEGIN carries npos into labelEnd, so one test covers both failures.
    const std::size_t labelEnd = start == std::string::npos ? start : text.text.find("-----", start + begin.size());
    if (labelEnd == std::string::npos) throw KeyError(pemFile.string() + " is not a PEM key file");
    key.label = text.text.substr(start + begin.size(), labelEnd - start - begin.size());
    // Steps over the five dashes that close the BEGIN line.
    const std::size_t bodyStart = labelEnd + 5;
    const std::size_t bodyEnd = text.text.find("-----END " + key.label + "-----", bodyStart);
    if (bodyEnd == std::string::npos) throw KeyError(pemFile.string() + " is not a PEM key file");
    // The decoder skips line breaks. The source owns the decoder and the decoder owns the sink, so
    // nothing here is deleted by hand.
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(text.text.data() + bodyStart), bodyEnd - bodyStart,
                           true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(key.der.text)));
}

// Call only after holds() has accepted the same bytes and prefix: the copy runs to the end of
// `der`, and only that check makes the rest fit the array.
std::array<std::uint8_t, KeyBytes> keyAfter(const std::string& der, const std::string& prefix) {
    std::array<std::uint8_t, KeyBytes> key{};
    std::copy(der.begin() + static_cast<std::ptrdiff_t>(prefix.size()), der.end(), key.begin());
    return key;
}

bool holds(const std::string& der, const std::string& prefix) {
    // The length must match exactly, 16 + 32 = 48 bytes for a private key and 12 + 32 = 44 for a
    // public one, so trailing bytes are refused as well.
    return der.size() == prefix.size() + KeyBytes && der.compare(0, prefix.size(), prefix) == 0;
}

std::array<std::uint8_t, KeyBytes> publicKeyOf(const std::array<std::uint8_t, KeyBytes>& secret) {
    // Given only the secret bytes, the signer derives the public key itself.
    const CryptoPP::ed25519Signer signer(secret.data());
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    std::array<std::uint8_t, KeyBytes> result{};
    std::copy_n(key.GetPublicKeyBytePtr(), KeyBytes, result.begin());
    return result;
}

const char* const NotEd25519 = " holds no Ed25519 key (make one with: openssl genpkey -algorithm ed25519 -out KEY.pem)";

}  // namespace

SigningKey SigningKey::load(const std::filesystem::path& pemFile) {
    PemKey pem;
    readKeyFile(pemFile, pem);
    if (pem.label != "PRIVATE KEY" || !holds(pem.der.text, PrivateKeyPrefix)) {
        throw KeyError(pemFile.string() +
                       (pem.label == "PUBLIC KEY" ? " holds a public key; signing needs the private key" : NotEd25519));
    }
    SigningKey key;
    key.secret_ = keyAfter(pem.der.text, PrivateKeyPrefix);
    key.public_ = publicKeyOf(key.secret_);
    return key;
}

// Moving a std::array copies its bytes, so the source is wiped here rather than keeping the secret
// until it is destroyed.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    CryptoPP::SecureWipeBuffer(other.secret_.data(), other.secret_.size());
}

SigningKey::~SigningKey() { CryptoPP::SecureWipeBuffer(secret_.data(), secret_.size()); }

std::string SigningKey::sign(const std::string& message) const {
    // The public key goes first; both are plain byte pointers, so swapping them would still
    // compile.
    const CryptoPP::ed25519Signer signer(public_.data(), secret_.data());
    std::string signature(CryptoPP::ed25519Signer::SIGNATURE_LENGTH, '\0');
    // Ed25519 signatures are deterministic and draw no random numbers, so the null generator is
    // enough.
    signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                       reinterpret_cast<CryptoPP::byte*>(&signature[0]));
    return signature;
}

std::array<std::uint8_t, 32> loadPublicKey(const std::filesystem::path& pemFile) {
    PemKey pem;
    readKeyFile(pemFile, pem);
    if (pem.label == "PUBLIC KEY" && holds(pem.der.text, PublicKeyPrefix))
        return keyAfter(pem.der.text, PublicKeyPrefix);
    // A private key file serves as well: load() reads it again and derives the public half.
    if (pem.label == "PRIVATE KEY" && holds(pem.der.text, PrivateKeyPrefix))
        return SigningKey::load(pemFile).publicKey();
    throw KeyError(pemFile.string() + NotEd25519);
}

std::string publicKeyHex(const std::array<std::uint8_t, 32>& key) { return hexOfDigest(key.data(), key.size()); }

}  // namespace corvane::tools
