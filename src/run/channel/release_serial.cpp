/*
 * Reads manifest serials and the recorded serial through one strict digit parser, whose failure
 * stays nullopt for a manifest but becomes 0 for the record.
 */
#include "run/channel/release_serial.h"

#include <limits>

#include "literals/deployment.h"
#include "files/whole_file.h"

namespace corvane {
namespace {

constexpr std::size_t MaxSerialDigits = 20;  // 18446744073709551615

std::optional<std::uint64_t> decimalValue(const std::string& text) {
    if (text.empty() || text.size() > MaxSerialDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto next = static_cast<std::uint64_t>(digit - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 a 5 still fits, while a 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10) return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parseReleaseSerial(const std::optional<std::string>& attribute) {
    if (!attribute) return 0;
    return decimalValue(*attribute);
}

std::uint64_t readAcceptedSerial(const std::string& recordFile) {
    // One byte more than the digits leaves room for the newline that writeAcceptedSerial appends.
    std::string content = readWholeFile(recordFile, MaxSerialDigits + 1).value_or(std::string());
    if (!content.empty() && content.back() == '\n') content.pop_back();
    return decimalValue(content).value_or(0);
}

bool writeAcceptedSerial(const std::string& recordFile, std::uint64_t serial) {
    return writeWholeFile(recordFile, std::to_string(serial) + "\n");
}

std::string acceptedSerialFile() { return deployment::serialFileName(); }

}  // namespace corvane
