// Ed25519 signatures of the manifest: the channel key a build carries and the
// check of a signature against the exact bytes of a manifest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

using ChannelKey = std::array<std::uint8_t, 32>;

// An Ed25519 signature is exactly this long; anything else never verifies.
inline constexpr std::size_t SignatureLength = 64;

// The key written as 64 hexadecimal digits (either case); nullopt for any other
// text. Never throws (apart from allocation).
std::optional<ChannelKey> channelKeyFromHex(const std::string& hex);

// The key this build was configured with; nullopt for a build without one, which
// uses the manifest as served. Never throws (apart from allocation).
std::optional<ChannelKey> builtInChannelKey();

// True when signature is a valid Ed25519 signature of the whole of manifest
// (every byte, a NUL and what follows it included) by key. A signature of any
// other length is false. Never throws (apart from allocation).
bool manifestSignatureVerifies(const ChannelKey& key, const std::string& manifest, const std::string& signature);

}  // namespace corvane
