// updater-manifest: publishes a release folder as an update channel's manifest,
// or tells what an update of an install folder would download.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>
#include <atomic>
#include <mutex>
#include <string>

#include "atomic_file.h"
#include "install_check.h"
#include "manifest_document.h"
#include "options.h"
#include "packed_copies.h"
#include "parallel_digest.h"
#include "progress_line.h"
#include "release_scan.h"
#include "signing_key.h"
#include "updater_files.h"

#include "deployment_settings.h"

namespace {
namespace fs = std::filesystem;
using namespace corvane::tools;

// Also the status main ends with after a caught exception. check() returns 1 when downloads are
// due, so a script can tell that outcome from a run that failed.
constexpr int exitFailure = 2;

// Decimal megabytes with one digit after the point: 1500000 gives "1.5 MB". The largest 64-bit
// count prints as "18446744073709.6 MB", 19 characters, so the buffer is big enough.
std::string megabytes(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Whole seconds, the fraction cut off. publish() uses this as the serial when --serial is absent,
// so later releases get higher serials as long as the machine's clock does not go back.
std::uint64_t secondsSinceEpoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The compressed copies and deltas of every file, on `jobs` threads (0: one
// per core); the first failure stops the others at their next file and is
// thrown here.
std::vector<PackedOutputs> writeAllPackedCopies(const std::vector<ReleaseFile>& files,
                                                const std::vector<FileDigests>& digests, const PackSettings& settings,
                                                unsigned jobs, ProgressLine& progress) {
    // One slot per file from the start, so outputs[i] belongs to files[i] whichever thread
    // finishes first, and the early return below still gives publish() an entry for each index.
    std::vector<PackedOutputs> outputs(files.size());
    if (!settings.compress && settings.previous.empty()) return outputs;
    // hardware_concurrency() may return 0 when the count is unknown; without max() no worker would
    // start and the waiting loop below would not end.
    const unsigned workers = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            // next++ hands each index to one worker: with three files and two workers, they draw 0
            // and 1, whoever is free first takes 2, and the draws of 3 and 4 end both loops. As no
            // two workers share an index, the writes to outputs need no lock.
            for (std::size_t i = next++; i < files.size() && !failed.load(); i = next++) {
                try {
                    outputs[i] = writePackedCopies(files[i], digests[i], settings);
                } catch (...) {
                    // An exception leaving a thread's function would end the process through
                    // std::terminate, so it is kept for the calling thread. The lock lets just one
                    // be stored when two workers fail together.
                    std::lock_guard<std::mutex> guard(failureLock);
                    if (!failure) failure = std::current_exception();
                    failed = true;
                }
                // Counted after the work, failed files included, so done reaches files.size() only
                // when no copy is still being written.
                ++done;
            }
        });
    }
    // Short naps, so that a release that needs no copies does not wait for
    // the first progress line's turn; the line itself every 200 ms.
    for (unsigned nap = 0; done.load() < files.size() && !failed.load(); ++nap) {
        // The first display comes after 19 naps, some 190 ms, then one follows every 20 naps. The
        // workers leave progress alone and just raise the counter, so the line needs no lock.
        if (nap % 20 == 19)
            progress.show("updater-manifest: compressed copies and deltas, " + std::to_string(done.load()) + "/" +
                          std::to_string(files.size()) + " files");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined after a failure too: the workers hold references to this function's locals, and
    // destroying a joinable std::thread ends the process. Once they are joined, failure can be
    // read without the lock.
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    return outputs;
}

int publish(const ToolOptions& options) {
    const bool toStandardOutput = options.outputFile.empty() || options.outputFile == "-";
    // A key that cannot be used stops the tool before anything is read or written.
    std::optional<SigningKey> signingKey;
    if (!options.signingKey.empty()) signingKey.emplace(SigningKey::load(options.signingKey));
    // Settled once, so the manifest and the closing message carry the same number. A given
    // --serial 0 is kept, since the optional then holds a value.
    const std::uint64_t serial = options.serial.value_or(secondsSinceEpoch());

    ScanSettings settings;
    settings.excludes = ExcludeFilter(options.excludes);
    settings.manifestName = CORVANE_MANIFEST_FILE_NAME;
    settings.allowLongPaths = options.allowLongPaths;
    settings.allowNonWindowsNames = options.allowNonWindowsNames;
    settings.updaterFiles = updaterOwnFiles();
    settings.skipLinks = options.skipLinks;
    std::vector<std::string> skippedLinks;
    // The scan reports through this pointer, so skippedLinks has to outlive the scanRelease call.
    settings.skippedLinks = &skippedLinks;
    // The scan is told both output paths so that a manifest written inside the release folder is
    // not listed as part of the release. The signature's path is passed even when no key is given.
    if (!toStandardOutput) {
        settings.output = options.outputFile;
        settings.signature = signatureFileOf(options.outputFile);
    }
    const std::vector<ReleaseFile> files = scanRelease(options.releaseDir, settings);
    for (const std::string& link : skippedLinks)
        std::fprintf(stderr, "updater-manifest: warning: %s: a symbolic link, left out\n", link.c_str());

    ProgressLine progress;
    ChunkSettings chunking;
    chunking.threshold = options.chunkThreshold;
    if (options.chunkAverage != 0) chunking.params = corvane::chunkParamsForAverage(options.chunkAverage);
    chunking.hintBlock = options.chunkHints;
    const std::vector<FileDigests> digests = computeDigests(
        files, options.jobs,
        [&](const DigestProgress& p) {
            progress.show("updater-manifest: " + std::to_string(p.filesDone) + "/" + std::to_string(p.filesTotal) +
                          " files, " + megabytes(p.bytesDone) + " of " + megabytes(p.bytesTotal));
        },
        200, chunking, options.compress);
    progress.clear();
    PackSettings packing;
    packing.compress = options.compress;
    packing.level = options.compressLevel;
    for (const std::string& folder : options.previous) packing.previous.emplace_back(folder);
    // The results share the index order of files and digests, which the loop below relies on when
    // it joins the three.
    const std::vector<PackedOutputs> packed = writeAllPackedCopies(files, digests, packing, options.jobs, progress);
    progress.clear();

    std::vector<ManifestItem> items;
    items.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        items.push_back(ManifestItem{files[i].path, digests[i].md5, digests[i].sha256, digests[i].size,
                                     digests[i].chunks, corvane::compressedAttribute(packed[i].compressed),
                                     corvane::deltasAttribute(packed[i].deltas)});
    }
    const std::string document = renderManifest(items, serial, options.channel);
    if (toStandardOutput) {
        // stdout is buffered, so a full disk or a closed pipe may show only at the flush; checking
        // fwrite alone could report success for a cut-off manifest.
        if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0) {
            std::fputs("updater-manifest: cannot write to standard output\n", stderr);
            return exitFailure;
        }
    } else {
        // The manifest goes out after the copies and deltas it names. The signature is made over
        // the very string written here, so document must not change between the two calls.
        writeFileAtomically(options.outputFile, document);
        if (signingKey) writeFileAtomically(signatureFileOf(options.outputFile), signingKey->sign(document));
        if (isatty(STDERR_FILENO) == 1) {
            std::fprintf(stderr, "updater-manifest: wrote %s: %zu files, serial %llu%s\n", options.outputFile.c_str(),
                         files.size(), static_cast<unsigned long long>(serial), signingKey ? ", signed" : "");
        }
    }
    return 0;
}

int printPublicKey(const ToolOptions& options) {
    std::printf("%s\n", publicKeyHex(loadPublicKey(options.publicKeyFile)).c_str());
    return std::fflush(stdout) == 0 ? 0 : exitFailure;
}

int printUpdaterFiles() {
    for (const std::string& name : updaterOwnFiles()) std::printf("%s\n", name.c_str());
    return std::fflush(stdout) == 0 ? 0 : exitFailure;
}

int check(const ToolOptions& options) {
    if (!fs::is_directory(options.installDir)) {
        std::fprintf(stderr, "updater-manifest: %s is not a folder\n", options.installDir.c_str());
        return exitFailure;
    }
    const CheckResult result = checkInstall(options.installDir, options.manifestFile);
    std::size_t downloads = 0;
    std::int64_t bytes = 0;
    bool allSized = true;
    for (const CheckFinding& finding : result.findings) {
        // The updater skips an unsafe entry and stops at an unreadable one:
        // neither is fetched any way.
        if (finding.reason == CheckReason::unsafe || finding.reason == CheckReason::unreadable) {
            std::printf("%s\t%s\n", reasonName(finding.reason), finding.path.c_str());
        } else {
            // A negative count means the size is unknown: it shows as "?", adds nothing to the sum
            // and turns the total into a lower bound. Findings of 100, unknown and 50 bytes end as
            // "at least 150 bytes to fetch".
            const std::string size = finding.bytes < 0 ? "?" : std::to_string(finding.bytes);
            std::printf("%s\t%s\t%s\t%s\n", reasonName(finding.reason), finding.path.c_str(), wayName(finding.way),
                        size.c_str());
            if (finding.bytes < 0) allSized = false;
            bytes += finding.bytes < 0 ? 0 : finding.bytes;
        }
        if (finding.reason != CheckReason::unsafe) ++downloads;
    }
    // The list goes to stdout and the total to stderr; flushing first keeps the total below the
    // list when both reach the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "updater-manifest: %zu file(s) to download, %zu current, %s%lld bytes to fetch\n", downloads,
                 result.current, allSized ? "" : "at least ", static_cast<long long>(bytes));
    return downloads == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The handlers go from special to general: UsageError is a std::runtime_error, so behind the
    // std::exception handler it would lose its hint at --help. Each one prints its message and
    // falls through to exitFailure at the end.
    try {
        const ToolOptions options = parseOptions(argc, argv);
        switch (options.mode) {
            case ToolMode::help:
                std::fputs(usageText().c_str(), stdout);
                return 0;
            case ToolMode::version:
                std::printf("updater-manifest %s (manifest name %s)\n", CORVANE_TOOLS_VERSION,
                            CORVANE_MANIFEST_FILE_NAME);
                return 0;
            case ToolMode::check:
                return check(options);
            case ToolMode::publicKey:
                return printPublicKey(options);
            case ToolMode::updaterFiles:
                return printUpdaterFiles();
            case ToolMode::publish:
                return publish(options);
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "updater-manifest: %s\nTry 'updater-manifest --help'.\n", error.what());
    } catch (const ReleaseRefused& refused) {
        for (const std::string& problem : refused.problems())
            std::fprintf(stderr, "updater-manifest: refused: %s\n", problem.c_str());
        std::fprintf(stderr, "updater-manifest: %s; nothing written\n", refused.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "updater-manifest: %s\n", error.what());
    }
    return exitFailure;
}
