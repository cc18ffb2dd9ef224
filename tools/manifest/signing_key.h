// The studio's Ed25519 key in the PEM form OpenSSL writes, and what the tool does
// with it: sign a manifest, and print the public half a build of the updater
// is configured with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::tools {

// A key file that cannot be used; the message says why, never what it holds.
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A private key as `openssl genpkey -algorithm ed25519` writes it (PKCS#8,
// "PRIVATE KEY"). The secret is wiped when the object goes.
class SigningKey {
public:
    // Throws KeyError when the file cannot be read or holds no Ed25519 private key.
    static SigningKey load(const std::filesystem::path& pemFile);
    ~SigningKey();
    SigningKey(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey& operator=(SigningKey&&) = delete;

    // The 64-byte Ed25519 signature of message: the same bytes as
    // `openssl pkeyutl -sign -rawin` gives, since Ed25519 is deterministic.
    // Never throws (apart from allocation).
    std::string sign(const std::string& message) const;
    const std::array<std::uint8_t, 32>& publicKey() const { return public_; }

private:
    SigningKey() = default;
    std::array<std::uint8_t, 32> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

// The public key of a PEM file holding an Ed25519 private key, or a public key
// ("PUBLIC KEY", as `openssl pkey -pubout` writes it). Throws KeyError.
std::array<std::uint8_t, 32> loadPublicKey(const std::filesystem::path& pemFile);

// 64 lower-case hexadecimal digits: the form UPDATER_MANIFEST_PUBLIC_KEY takes.
std::string publicKeyHex(const std::array<std::uint8_t, 32>& key);

}  // namespace corvane::tools
