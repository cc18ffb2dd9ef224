// The values a studio fixes when it builds the updater (CMake cache variables),
// read through functions. Only their unit, deployment.cpp, sees the generated
// headers: every other source is the same for every build of the core (the
// product and its test twins), so it is compiled once, and the twins differ in
// this one small unit.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::deployment {

// The scrambled texts, made plain on the calling thread's stack in the moment
// they are asked for (see literals/scrambled_literal.h).
std::string serverRoot();
std::string defaultChannelPart();
std::string configFileName();
std::string manifestFileName();
std::string redirectSource();
std::string redirectTarget();
std::string asideSuffix();
std::string runLogFileName();
std::u16string tokenVariableName();
std::u16string launchVerb();
std::u16string clientExecutable();

// The launch token's constants.
std::uint32_t tokenMask();
std::uint64_t tokenSeed();
std::uint64_t tokenOffset();

// The signed channel's public key as 64 hex digits, or empty for an unsigned
// channel; and the file keeping the last serial accepted from it.
std::string manifestPublicKey();
std::string serialFileName();

// The most bytes of a manifest body the run takes (UPDATER_MANIFEST_MAX_BYTES).
std::uint64_t manifestMaxBytes();

}  // namespace corvane::deployment
