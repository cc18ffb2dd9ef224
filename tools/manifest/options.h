// The command line of updater-manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/chunk_index.h"

namespace corvane::tools {

enum class ToolMode { publish, check, publicKey, updaterFiles, help, version };

struct ToolOptions {
    ToolMode mode = ToolMode::publish;
    std::string releaseDir;
    std::string outputFile;  // empty: standard output
    std::vector<std::string> excludes;
    std::string installDir;
    std::string manifestFile;
    unsigned jobs = 0;  // 0: one per core
    bool allowLongPaths = false;
    bool allowNonWindowsNames = false;
    std::string signingKey;               // PEM file of the key that signs the manifest; empty: unsigned
    std::string publicKeyFile;            // --public-key: the PEM file whose public key is printed
    std::optional<std::uint64_t> serial;  // nullopt: seconds since the epoch at publication
    std::optional<std::string> channel;   // the channel named on the files element; nullopt: none
    // Files of at least this many bytes get a chunk index beside them; 0: none do.
    std::uint64_t chunkThreshold = 4u << 20;
    std::uint32_t chunkAverage = 0;                        // 0: the default parameters
    std::uint32_t chunkHints = corvane::DefaultHintBlock;  // the hint block size; 0: no hints
    bool compress = true;                                  // write compressed copies beside files they shrink
    int compressLevel = 19;                                // zstd's level for compressed copies and deltas
    std::vector<std::string> previous;                     // folders of earlier releases to make deltas from
    bool skipLinks = false;                                // leave symbolic links out, with a warning each
};

// A command line that does not make sense; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses argv[1..]. Throws UsageError.
ToolOptions parseOptions(int argc, const char* const* argv);

// The --help text. Never throws (apart from allocation).
std::string usageText();

}  // namespace corvane::tools
