// What a signed channel adds to a run's own work: the Ed25519 check of the
// manifest's exact bytes, on manifests the size of the small (20,000 files) and
// mixed (2,000 files) releases as updater-manifest writes them.
#include <benchmark/benchmark.h>

#include <cryptopp/xed25519.h>

#include <string>

#include "run/channel/manifest.h"
#include "run/channel/manifest_signature.h"

namespace corvane::bench {
namespace {

// A manifest of `files` entries in the tool's form: path, MD5 and SHA-256.
std::string manifestOf(int files) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files serial=\"1797236932\">\n";
    for (int i = 0; i < files; ++i) {
        text += "  <file hash=\"" + std::string(32, 'a' + i % 6) + "\" sha256=\"" + std::string(64, '0' + i % 10) +
                "\">data" + std::to_string(i % 10) + "/pack" + std::to_string(i / 10 % 20) + "/file" +
                std::to_string(i) + ".dat</file>\n";
    }
    return text + "</files>\n";
}

void BM_ManifestSignatureCheck(benchmark::State& state) {
    const std::string manifest = manifestOf(static_cast<int>(state.range(0)));
    CryptoPP::byte secret[32] = {7};
    const CryptoPP::ed25519Signer signer(secret);
    std::string signature(64, '\0');
    signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(manifest.data()), manifest.size(),
                       reinterpret_cast<CryptoPP::byte*>(&signature[0]));
    ChannelKey key{};
    const auto& privateKey = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    std::copy_n(privateKey.GetPublicKeyBytePtr(), key.size(), key.begin());
    for (auto _ : state) {
        if (!manifestSignatureVerifies(key, manifest, signature)) state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size()));
    state.counters["manifest_bytes"] = static_cast<double>(manifest.size());
}
BENCHMARK(BM_ManifestSignatureCheck)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The parse the run does anyway, for scale: what the check adds is set against it.
void BM_ManifestParse(benchmark::State& state) {
    const std::string manifest = manifestOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PendingQueue queue;
        benchmark::DoNotOptimize(parseManifest(manifest, queue));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size()));
}
BENCHMARK(BM_ManifestParse)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace corvane::bench
