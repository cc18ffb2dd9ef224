/*
 * Turns the command line into a ToolOptions in two passes. parseOptions first walks the arguments
 * through ArgumentReader, checking option values as they are met and setting plain arguments
 * aside; then it checks the combination against the chosen mode and gives the plain arguments
 * their meaning. The second pass has to wait for the end because the last argument may still
 * change the mode. Errors leave as UsageError, while help and version return early and skip the
 * second pass.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "files/chunk_index.h"

namespace corvane::tools {
namespace {

// A whole number in decimal digits only (no sign, no blanks) that fits 64
// bits; nothing otherwise.
std::optional<std::uint64_t> wholeNumber(const std::string& text) {
    // strtoull by itself accepts leading blanks and a sign, and turns "-1" into the largest value,
    // so anything but digits is refused before it runs.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good number look too large. 18446744073709551615 passes, 18446744073709551616 does
    // not.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Defaults and limits are typed into the text, not taken from the code: 4194304 is
// chunkThreshold's 4u << 20, 19 is compressLevel's initial value, and the 1 to 22 repeats a check
// in parseOptions. A change on one side has to be made on the other. Adjacent literals join into
// one string, so each line needs its own newline.
std::string usageText() {
    return "Usage: updater-manifest RELEASE_DIR [-o FILE [--sign-with KEY.pem]] [--serial N]\n"
           "                       [--channel NAME]\n"
           "                       [--exclude GLOB]... [-j N]\n"
           "                       [--allow-long-paths] [--allow-non-windows-names]\n"
           "                       [--chunk-threshold BYTES] [--chunk-average BYTES]\n"
           "                       [--chunk-hints BYTES] [--previous DIR]...\n"
           "                       [--no-compress] [--compress-level N] [--skip-links]\n"
           "       updater-manifest --check INSTALL_DIR MANIFEST\n"
           "       updater-manifest --public-key KEY.pem\n"
           "       updater-manifest --updater-files\n"
           "\n"
           "Writes the manifest of a release folder: one <file hash=\"MD5\" sha256=\"SHA-256\">path</file>\n"
           "per regular file, paths relative to the folder with \"/\" separators, in byte order.\n"
           "Publish a channel by serving the release folder with the manifest at its top.\n"
           "\n"
           "  -o, --output FILE   write the manifest to FILE (atomically) instead of standard\n"
           "                      output; a FILE inside the release folder is not listed\n"
           "  --exclude GLOB      leave out paths matching GLOB (\"*\" also matches \"/\"); a\n"
           "                      matching folder leaves out all it holds; repeatable\n"
           "  -j, --jobs N        digest N files at a time (default: one per core)\n"
           "  --allow-long-paths  publish paths longer than 200 characters (Windows' classic\n"
           "                      limit of 260 for the whole path leaves no more)\n"
           "  --allow-non-windows-names\n"
           "                      a release for the Linux program only: publish names that\n"
           "                      Windows cannot store or that differ only in case\n"
           "  --serial N          the release's serial on the files element (default: seconds\n"
           "                      since the epoch); an updater built with a channel key\n"
           "                      refuses a signed manifest older than the last it accepted\n"
           "  --channel NAME      the channel the release is published on, named on the\n"
           "                      files element (as the players' configuration names it):\n"
           "                      an updater built with a channel key refuses a signed\n"
           "                      manifest that names another channel\n"
           "  --chunk-threshold BYTES\n"
           "                      beside every file of at least BYTES (default 4194304),\n"
           "                      write its chunk index FILE.corvane-chunks and name it\n"
           "                      in the file's chunks attribute, so that updaters fetch\n"
           "                      only the chunks they lack; 0 writes none. Serve the\n"
           "                      indexes with the release, from a server that answers\n"
           "                      Range requests\n"
           "  --chunk-average BYTES\n"
           "                      the average chunk size, a power of two from 1024 to\n"
           "                      4194304 (default 32768)\n"
           "  --chunk-hints BYTES each index also holds a short hint per block of BYTES\n"
           "                      (a power of two from 256, at most the minimum chunk,\n"
           "                      a quarter of the average; default 2048), which\n"
           "                      updaters fetch for chunks overwritten in place to fetch\n"
           "                      only the blocks that changed; 0 writes indexes without\n"
           "                      hints, which updaters before hints also read\n"
           "  --previous DIR      a folder holding an earlier release (repeatable, newest\n"
           "                      first): for every file that changed since, write a delta\n"
           "                      FILE.<old MD5>.corvane-delta beside it (zstd's patch-from,\n"
           "                      files of at most 256 MiB) and list it in the file's deltas\n"
           "                      attribute, when it is smaller than the compressed copy\n"
           "  --no-compress       write no compressed copies; by default, beside every file\n"
           "                      that zstd shrinks by a tenth and 512 bytes, its copy\n"
           "                      FILE.corvane-zst, named in the file's zst attribute. The\n"
           "                      plain files stay published for updaters that know neither\n"
           "  --compress-level N  zstd's level for compressed copies and deltas, 1 to 22\n"
           "                      (default 19)\n"
           "  --skip-links        leave every symbolic link out of the release, with a\n"
           "                      warning naming each, instead of refusing those the\n"
           "                      updater could not install\n"
           "  --sign-with KEY.pem sign the manifest with this Ed25519 private key (as\n"
           "                      `openssl genpkey -algorithm ed25519` writes it): the raw\n"
           "                      64-byte signature goes to FILE.sig (atomically)\n"
           "  --public-key KEY.pem\n"
           "                      print the public key of KEY.pem as 64 hex digits, the\n"
           "                      value of UPDATER_MANIFEST_PUBLIC_KEY\n"
           "  --updater-files     print the names of the files the updater keeps in an\n"
           "                      install folder for itself, one a line: never published,\n"
           "                      never reported by --check\n"
           "  --check INSTALL_DIR MANIFEST\n"
           "                      print the files an update of INSTALL_DIR would download,\n"
           "                      one \"REASON<TAB>path<TAB>WAY<TAB>BYTES\" line each\n"
           "                      (REASON: missing, differs; WAY: delta, compressed,\n"
           "                      chunks, whole, the cheapest for the copy at hand; BYTES\n"
           "                      as the manifest lists them, for chunks at most), or\n"
           "                      \"REASON<TAB>path\" (unreadable, unsafe), and the total;\n"
           "                      changes nothing. Exit status 0 when nothing would be\n"
           "                      downloaded, 1 when something would\n"
           "  -h, --help          show this text\n"
           "  --version           show the version\n"
           "\n"
           "Refused (exit status 2, nothing written): symbolic links leading out of the\n"
           "folder, broken or looping links, names with control characters, backslashes or\n"
           "invalid UTF-8, paths the updater would skip as unsafe, names Windows cannot\n"
           "store (CON, NUL, COM1, LPT1... with or without an extension, a trailing dot or\n"
           "space, < > : \" | ? *), names that differ only in case within one folder,\n"
           "paths past the length above, special files, and a file at the top named like\n"
           "the manifest the updater fetches.\n";
}

namespace {

// A cursor over argv that only moves forward. It keeps the pointer it was given and copies out one
// argument at a time, so argv has to outlive the reader.
class ArgumentReader {
public:
    ArgumentReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
    bool done() const { return index_ >= argc_; }
    // Call it only while done() is false; there is no bounds check here.
    std::string next() { return argv_[index_++]; }
    // Takes the next argument whatever it looks like, so "--exclude -x" excludes "-x" and "-o
    // --serial" names a file "--serial". Only the end of the command line counts as a missing
    // value.
    std::string valueFor(const std::string& option) {
        if (done()) throw UsageError(option + " needs a value");
        return next();
    }

private:
    int argc_;
    const char* const* argv_;
    // Starts past the program's name in argv[0]. With an argc of 0 or 1, done() is true at once.
    int index_ = 1;
};

}  // namespace

// Options may stand before, between or after the plain arguments. When a single-valued option is
// repeated the last one wins, and so does the last of --check, --public-key and --updater-files,
// while --exclude and --previous add up in the order given.
ToolOptions parseOptions(int argc, const char* const* argv) {
    ToolOptions options;
    std::vector<std::string> positional;
    ArgumentReader reader(argc, argv);
    bool optionsEnded = false;
    while (!reader.done()) {
        std::string argument = reader.next();
        // A lone "-" and an empty argument count as plain ones, and so does everything after "--",
        // which lets a folder whose name begins with a dash be given.
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            positional.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            // Returns at once, so later arguments are not read and the checks at the end do not
            // apply; a mistake standing before it is still reported.
            options.mode = ToolMode::help;
            return options;
        } else if (argument == "--version") {
            options.mode = ToolMode::version;
            return options;
        } else if (argument == "-o" || argument == "--output") {
            options.outputFile = reader.valueFor(argument);
        } else if (argument.rfind("--output=", 0) == 0) {
            // 9 is the length of "--output=", so "--output=out.xml" gives "out.xml". An empty rest
            // is accepted and means standard output.
            options.outputFile = argument.substr(9);
        } else if (argument == "--exclude") {
            options.excludes.push_back(reader.valueFor(argument));
        } else if (argument.rfind("--exclude=", 0) == 0) {
            options.excludes.push_back(argument.substr(10));
        } else if (argument == "-j" || argument == "--jobs") {
            std::string value = reader.valueFor(argument);
            char* end = nullptr;
            unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
            // 0 is refused because options.jobs uses it for one per core, the state when -j is
            // absent. end points at the first character not read, so "8x" fails although it starts
            // with a number.
            if (value.empty() || *end != '\0' || jobs == 0 || jobs > 1024)
                throw UsageError("-j needs a number from 1 to 1024");
            options.jobs = static_cast<unsigned>(jobs);
        } else if (argument == "--allow-non-windows-names") {
            options.allowNonWindowsNames = true;
        } else if (argument == "--allow-long-paths") {
            options.allowLongPaths = true;
        } else if (argument == "--serial") {
            const std::string value = reader.valueFor(argument);
            const std::optional<std::uint64_t> serial = wholeNumber(value);
            // The largest 64-bit number has 20 digits and wholeNumber has already refused anything
            // greater, so the length check catches just values padded with leading zeros beyond
            // that.
            if (!serial || value.size() > 20)
                throw UsageError("--serial needs a whole number from 0 to 18446744073709551615");
            options.serial = *serial;
        } else if (argument == "--channel") {
            const std::string value = reader.valueFor(argument);
            for (const char c : value) {
                // escapeXml expects text without control characters, so they are stopped here. The
                // cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
                // there, and names beyond ASCII would be refused.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    throw UsageError("--channel needs a name without control characters");
            }
            options.channel = value;
        } else if (argument == "--chunk-threshold") {
            const std::optional<std::uint64_t> threshold = wholeNumber(reader.valueFor(argument));
            if (!threshold) throw UsageError("--chunk-threshold needs a whole number of bytes");
            options.chunkThreshold = *threshold;
        } else if (argument == "--chunk-average") {
            const std::optional<std::uint64_t> average = wholeNumber(reader.valueFor(argument));
            // The limit is tested before the cast to 32 bits, which would otherwise cut 4294968320
            // down to 1024 and make it look like a valid average. isUsableChunkParams decides on
            // what is left.
            if (!average || *average > (4u << 20) ||
                !isUsableChunkParams(chunkParamsForAverage(static_cast<std::uint32_t>(*average)))) {
                throw UsageError("--chunk-average needs a power of two from 1024 to 4194304");
            }
            options.chunkAverage = static_cast<std::uint32_t>(*average);
        } else if (argument == "--chunk-hints") {
            const std::optional<std::uint64_t> block = wholeNumber(reader.valueFor(argument));
            // A power of two has a single bit set, so and-ing it with the number below it gives 0:
            // 2048 with 2047 does, 3000 with 2999 does not. 0 is let through ahead of these tests
            // because it turns hints off. The upper bound, 1048576, is a quarter of the largest
            // average.
            if (!block || (*block != 0 && (*block < 256 || *block > (1u << 20) || (*block & (*block - 1)) != 0)))
                throw UsageError("--chunk-hints needs 0 or a power of two from 256 to 1048576");
            options.chunkHints = static_cast<std::uint32_t>(*block);
        } else if (argument == "--previous") {
            options.previous.push_back(reader.valueFor(argument));
        } else if (argument == "--no-compress") {
            options.compress = false;
        } else if (argument == "--compress-level") {
            const std::optional<std::uint64_t> level = wholeNumber(reader.valueFor(argument));
            // Checked on the 64-bit value, so the cast to int below sees no more than 22.
            if (!level || *level < 1 || *level > 22) throw UsageError("--compress-level needs a number from 1 to 22");
            options.compressLevel = static_cast<int>(*level);
        } else if (argument == "--skip-links") {
            options.skipLinks = true;
        } else if (argument == "--sign-with") {
            options.signingKey = reader.valueFor(argument);
        } else if (argument == "--public-key") {
            options.mode = ToolMode::publicKey;
            // The key file is taken here as the option's value, unlike the two operands of
            // --check, which arrive as plain arguments and are sorted out at the end.
            options.publicKeyFile = reader.valueFor(argument);
        } else if (argument == "--updater-files") {
            options.mode = ToolMode::updaterFiles;
        } else if (argument == "--check") {
            options.mode = ToolMode::check;
        } else {
            throw UsageError("unknown option " + argument);
        }
    }
    const bool publishing = options.mode == ToolMode::publish;
    // The optionals are tested for being set, not for their value, so --serial 0 together with
    // --check is refused as well. A new option that makes sense only for publishing belongs in
    // this condition.
    if (!publishing && (!options.signingKey.empty() || options.serial || options.channel || !options.previous.empty() ||
                        options.skipLinks)) {
        throw UsageError(
            "--sign-with, --serial, --channel, --previous and --skip-links only go with publishing a release");
    }
    if (options.mode == ToolMode::updaterFiles) {
        if (!positional.empty() || !options.outputFile.empty() || !options.excludes.empty()) {
            throw UsageError("--updater-files takes nothing else");
        }
    } else if (options.mode == ToolMode::publicKey) {
        if (!positional.empty() || !options.outputFile.empty() || !options.excludes.empty()) {
            throw UsageError("--public-key takes only the key file");
        }
    } else if (options.mode == ToolMode::check) {
        if (positional.size() != 2) throw UsageError("--check needs INSTALL_DIR and MANIFEST");
        if (!options.outputFile.empty() || !options.excludes.empty() || options.allowLongPaths ||
            options.allowNonWindowsNames) {
            throw UsageError("--check takes no -o, --exclude or --allow-... options");
        }
        // Order gives the two their meaning: the install folder first, then the manifest.
        options.installDir = positional[0];
        options.manifestFile = positional[1];
    } else {
        // Publishing is the mode left when no option chose another, so a command line without any
        // arguments ends here as an error and does not show the help text.
        if (positional.size() != 1) throw UsageError("give exactly one RELEASE_DIR");
        options.releaseDir = positional[0];
        // publish() writes no signature when the manifest goes to standard output, so the request
        // is refused here instead of yielding an unsigned manifest.
        if (!options.signingKey.empty() && (options.outputFile.empty() || options.outputFile == "-")) {
            throw UsageError("--sign-with needs -o FILE: the signature is written beside it, to FILE.sig");
        }
    }
    return options;
}

}  // namespace corvane::tools
