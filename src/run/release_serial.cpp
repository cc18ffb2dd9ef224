/*
 * Parses release serials and keeps the accepted one in a small text file, as decimal digits and a
 * newline. Reading and parsing share one strict decimal parser. Writing goes through a second file
 * that is renamed over the record, so the record is not touched until the new text is complete.
 */
#include "run/release_serial.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "deployment_settings.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr std::size_t MaxSerialDigits = 20;  // 18446744073709551615
constexpr const char* NewRecordSuffix = ".new";

// Accepts plain digits only: a sign, a space or an empty text gives nullopt. Leading zeros pass
// while the text stays within 20 characters.
std::optional<std::uint64_t> decimalValue(const std::string& text) {
    if (text.empty() || text.size() > MaxSerialDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto next = static_cast<std::uint64_t>(digit - '0');
        // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // next digit of 5 still fits and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10) return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// A missing attribute counts as serial 0, while one that is present but malformed gives nullopt,
// so callers can tell the two apart.
std::optional<std::uint64_t> parseReleaseSerial(const std::optional<std::string>& attribute) {
    if (!attribute) return 0;
    return decimalValue(*attribute);
}

std::uint64_t readAcceptedSerial(const std::string& recordFile) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(recordFile.c_str(), "rb"));
    if (!file) return 0;
    // Room for 20 digits, the newline and one byte more: an overlong file still has over 20
    // characters after the newline is dropped, and is refused rather than read as a shortened
    // number.
    char text[MaxSerialDigits + 2];
    const std::size_t length = std::fread(text, 1, sizeof text, file.get());
    std::string content(text, length);
    if (!content.empty() && content.back() == '\n') content.pop_back();
    // An unreadable number counts as 0, the same as no record.
    return decimalValue(content).value_or(0);
}

bool writeAcceptedSerial(const std::string& recordFile, std::uint64_t serial) {
    const std::string newRecord = recordFile + NewRecordSuffix;
    std::error_code ignored;
    std::filesystem::remove(newRecord, ignored);  // a leftover of a run that ended here
    std::unique_ptr<std::FILE, FileCloser> file(platform::createNewFile(newRecord));
    if (!file) return false;
    const std::string content = std::to_string(serial) + "\n";
    // Buffered data may fail to reach the file only at fclose, so its result counts too. release()
    // gives up ownership first, or the deleter would close the file a second time.
    const bool written = std::fwrite(content.data(), 1, content.size(), file.get()) == content.size() &&
                         std::fclose(file.release()) == 0;
    std::error_code renameError;
    if (written) std::filesystem::rename(newRecord, recordFile, renameError);
    if (!written || renameError) {
        std::filesystem::remove(newRecord, ignored);
        return false;
    }
    return true;
}

std::string acceptedSerialFile() { return UPDATER_SERIAL_FILE_NAME_VALUE; }

}  // namespace corvane
