#include "literals/deployment.h"

#include "deployment_literals.h"
#include "deployment_settings.h"

namespace corvane::deployment {

std::string serverRoot() {
    UPDATER_LITERAL_ServerRoot(text);
    // The pointer leads into text, which ends with this call; converting it to std::string copies
    // the characters first.
    return unscramble(text);
}

std::string defaultChannelPart() {
    UPDATER_LITERAL_DefaultChannelPart(text);
    return unscramble(text);
}

std::string configFileName() {
    UPDATER_LITERAL_ConfigFileName(text);
    return unscramble(text);
}

std::string manifestFileName() {
    UPDATER_LITERAL_ManifestFileName(text);
    return unscramble(text);
}

std::string redirectSource() {
    UPDATER_LITERAL_RedirectSource(text);
    return unscramble(text);
}

std::string redirectTarget() {
    UPDATER_LITERAL_RedirectTarget(text);
    return unscramble(text);
}

std::string asideSuffix() {
    UPDATER_LITERAL_AsideSuffix(text);
    return unscramble(text);
}

std::string runLogFileName() {
    UPDATER_LITERAL_RunLogFileName(text);
    return unscramble(text);
}

std::u16string tokenVariableName() {
    UPDATER_LITERAL_TokenVariableName(text);
    // Here the record's units are char16_t, which makes the same template yield UTF-16 text.
    return unscramble(text);
}

std::u16string launchVerb() {
    UPDATER_LITERAL_LaunchVerb(text);
    return unscramble(text);
}

std::u16string clientExecutable() {
    UPDATER_LITERAL_ClientExecutable(text);
    return unscramble(text);
}

std::uint32_t tokenMask() { return UPDATER_TOKEN_MASK_VALUE; }
std::uint64_t tokenSeed() { return UPDATER_TOKEN_SEED_VALUE; }
std::uint64_t tokenOffset() { return UPDATER_TOKEN_OFFSET_VALUE; }

std::string manifestPublicKey() { return UPDATER_MANIFEST_PUBLIC_KEY_VALUE; }
std::string serialFileName() { return UPDATER_SERIAL_FILE_NAME_VALUE; }
std::uint64_t manifestMaxBytes() { return UPDATER_MANIFEST_MAX_BYTES_VALUE; }

}  // namespace corvane::deployment
