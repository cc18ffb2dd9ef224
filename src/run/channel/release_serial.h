// The serial of a signed channel's releases: its text in the manifest, and the
// highest serial this install has accepted, kept in a small file of its own so
// that a signed manifest of an older release cannot be served again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The value of a serial attribute: 1 to 20 decimal digits within 64 bits. A
// manifest without the attribute counts as serial 0; an attribute in any other
// form gives nullopt. Never throws (apart from allocation).
std::optional<std::uint64_t> parseReleaseSerial(const std::optional<std::string>& attribute);

// How far the recorded serial may be ahead of a signed manifest's before the
// record is taken for damage or a hand rather than a newer release: a year of
// the default serials (seconds), more releases than a channel ever publishes
// of serials that count up.
inline constexpr std::uint64_t SerialLeadBound = 366ull * 24 * 60 * 60;

// The serial recorded in the file; 0 when there is none or it does not hold one
// (a damaged record must not lock the install out of every later release).
// Never throws (apart from allocation).
std::uint64_t readAcceptedSerial(const std::string& recordFile);

// Records serial as the file's new content: written to a new file beside it and
// renamed over it, so the record holds the old serial or the new one, never a
// part; a link at either name is replaced, never written through. False when
// the record could not be written (the old record then stays). Never throws
// (apart from allocation).
bool writeAcceptedSerial(const std::string& recordFile, std::uint64_t serial);

// The record's file in the install folder (the current directory).
std::string acceptedSerialFile();

}  // namespace corvane
