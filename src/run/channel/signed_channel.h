// The run's side of a signed channel: a build that carries a channel key uses a
// manifest only when the studio's signature of its exact bytes arrives with it
// and its serial is not older than the last one this install accepted. A build
// without a key uses the manifest as served, requests nothing more and ignores
// serials.
#pragma once

#include <optional>
#include <string>

#include "net/http_request.h"
#include "run/channel/manifest_signature.h"
#include "files/file_entry.h"

namespace corvane {

class SignedChannel {
public:
    // With the build's own key and serial record. Starts the signature request
    // (the manifest URL followed by ".sig", with the manifest request's settings
    // and bounds) at once, beside the manifest's, so that it costs no round trip
    // of its own. Throws std::system_error when no transfer thread can be started.
    // channel: the channel this install's configuration names (see
    // channelNameOf); a signed manifest that names another one is refused.
    SignedChannel(const std::string& manifestUrl, std::string channel);
    SignedChannel(const std::string& manifestUrl, std::optional<ChannelKey> key, std::string serialFile,
                  std::string channel = {});

    // Turns the body into queue entries (as parseManifest does) when the channel
    // vouches for it. With a key, false unless the signature request answered
    // 200 with a complete body that is a valid signature of every byte of the
    // body, the files element names no other channel than this install's (a
    // manifest without the attribute names none), and its serial is
    // well-formed and not lower than the recorded one (a recorded serial far
    // ahead of it, see SerialLeadBound, is not trusted and is replaced); a
    // higher serial is then recorded. False also for a body that
    // does not parse. Nothing is queued when false: the run then ends quietly, as
    // for a manifest that does not parse. Call at most once per signature request
    // (the first, then once after each askAgainPastCaches); rethrows what the
    // signature request stored (see take).
    bool admitManifest(std::string body, PendingQueue& queue);

    // After a refusal: true when a complete signature arrived that is not the
    // signature of the manifest that came with it. During a release's
    // propagation through a CDN this is a new manifest beside an old
    // signature (or the reverse); asking both again past the caches may bring
    // a pair that agrees.
    bool disagreed() const { return disagreed_; }

    // Starts the signature request again, asking caches to get it from the
    // server; admitManifest may then be called once more. Only with a key.
    // Throws std::system_error when no transfer thread can be started.
    void askAgainPastCaches();

private:
    bool admitSigned(std::string body, PendingQueue& queue);

    std::optional<ChannelKey> key_;
    std::string serialFile_;
    std::string channel_;
    std::string signatureUrl_;
    ResponseFuture signatureRequest_;
    bool disagreed_ = false;
};

}  // namespace corvane
