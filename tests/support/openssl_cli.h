// OpenSSL's command line as a signer independent of the updater's own code: the
// studio may sign with it instead of updater-manifest.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

// Runs a program (arguments[0], a path) to its end and returns its standard
// output. Throws std::runtime_error when it cannot be started or ends with a
// status other than 0.
std::string runToolOrThrow(std::vector<std::string> arguments);

// Runs openssl with the arguments and returns its standard output. Throws
// std::runtime_error when it ends with a status other than 0.
std::string runOpenSsl(std::vector<std::string> arguments);

// openssl genpkey -algorithm ed25519. Throws std::runtime_error when openssl fails.
void generateEd25519Key(const std::filesystem::path& pemFile);

// openssl pkeyutl -sign -rawin: the raw 64-byte signature of the file's bytes.
// Throws std::runtime_error when openssl fails.
std::string signWithOpenSsl(const std::filesystem::path& pemFile, const std::filesystem::path& message);

// The public key of a private key file as 64 lower-case hex digits, read from
// OpenSSL's DER form of it. Throws std::runtime_error when openssl fails.
std::string publicKeyHexWithOpenSsl(const std::filesystem::path& pemFile);

// The SHA-256 of a file as 64 lower-case hex digits (openssl dgst). Throws
// std::runtime_error when openssl fails.
std::string sha256HexWithOpenSsl(const std::filesystem::path& file);

}  // namespace corvane::test
