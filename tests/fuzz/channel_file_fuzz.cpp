// Channel file -> BaseUrl. A file that loads gives ServerRoot + channel + "/";
// one that does not leaves BaseUrl alone. Never a crash, whatever the encoding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "run/channel/channel_config.h"

namespace {

// One scratch file per fuzzing process, rewritten for every input.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/corvane-channel-fuzz-" + std::to_string(getpid()) + ".xml";
    }();
    return path;
}

struct RemoveScratch {
    ~RemoveScratch() { std::remove(scratchPath().c_str()); }
} removeAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    if (file == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);

    const std::string untouched = "untouched";
    std::string baseUrl = untouched;
    corvane::applyChannelFile(scratchPath().c_str(), baseUrl);
    if (baseUrl != untouched) {
        const std::string& root = corvane::serverRoot();
        FUZZ_CHECK(baseUrl.size() > root.size());
        FUZZ_CHECK(baseUrl.compare(0, root.size(), root) == 0);
        FUZZ_CHECK(baseUrl.back() == '/');
        // The channel text comes from pugixml's own buffer, converted to UTF-8 and
        // ended at its first NUL.
        FUZZ_CHECK(baseUrl.find('\0') == std::string::npos);
    }
    return 0;
}
