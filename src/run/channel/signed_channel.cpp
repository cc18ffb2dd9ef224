#include "run/channel/signed_channel.h"

#include <algorithm>
#include <utility>

#include "run/channel/manifest.h"
#include "run/channel/release_serial.h"
#include "files/manifest_path.h"

namespace corvane {

namespace {
// A signature is 64 bytes; anything much longer is refused as it arrives.
constexpr std::size_t SignatureBound = 512;
}  // namespace

SignedChannel::SignedChannel(const std::string& manifestUrl, std::string channel)
    : SignedChannel(manifestUrl, builtInChannelKey(), acceptedSerialFile(), std::move(channel)) {}

SignedChannel::SignedChannel(const std::string& manifestUrl, std::optional<ChannelKey> key, std::string serialFile,
                             std::string channel)
    : key_(key), serialFile_(std::move(serialFile)), channel_(std::move(channel)), signatureUrl_(manifestUrl + ".sig") {
    if (key_) signatureRequest_ = startManifestRequest(signatureUrl_, {}, SignatureBound);
}

void SignedChannel::askAgainPastCaches() {
    if (!key_) return;
    disagreed_ = false;
    signatureRequest_ = startManifestRequest(signatureUrl_, {}, SignatureBound, CacheUse::pastCaches);
}

bool SignedChannel::admitManifest(std::string body, PendingQueue& queue) {
    if (!key_) return parseManifest(std::move(body), queue);
    return admitSigned(std::move(body), queue);
}

bool SignedChannel::admitSigned(std::string body, PendingQueue& queue) {
    const Response signature = take(signatureRequest_);
    if (signature.transferFailed || signature.statusCode != 200) return false;
    if (!manifestSignatureVerifies(*key_, body, signature.body)) {
        disagreed_ = true;
        return false;
    }

    PendingQueue admitted;
    std::optional<std::string> serialText;
    std::optional<std::string> channel;
    if (!parseManifest(std::move(body), admitted, &serialText, &channel)) return false;
    // Signed for another channel: the server (or someone between) answers
    // this channel with another's release, however valid its signature.
    if (channel && *channel != channel_) return false;
    const std::optional<std::uint64_t> serial = parseReleaseSerial(serialText);
    if (!serial) return false;
    std::uint64_t accepted = readAcceptedSerial(serialFile_);
    // The record lies in a folder players can write: a serial far beyond any
    // release would lock every later one out. Such a record is not trusted.
    if (accepted > *serial && accepted - *serial > SerialLeadBound) accepted = 0;
    if (*serial < accepted) return false;
    // Not being able to record it is no reason to refuse a release that
    // verified: the check then holds against the serial recorded before.
    if (*serial != accepted) writeAcceptedSerial(serialFile_, *serial);

    // The record is the updater's own file, whatever a manifest lists. Taken
    // out where the entries lie: a second queue beside the first would double
    // the largest thing the run holds at this point.
    admitted.erase(
        std::remove_if(admitted.begin(), admitted.end(),
                       [this](const FileEntry& entry) { return toForwardSlashPath(entry.path) == serialFile_; }),
        admitted.end());
    if (queue.empty()) {
        queue.swap(admitted);
    } else {
        for (FileEntry& entry : admitted) queue.push_back(std::move(entry));
    }
    return true;
}

}  // namespace corvane
