/*
 * Composes the update base URL from a server root fixed at start-up: the default channel part
 * comes first, and the local XML file, if it loads, replaces the whole URL with one for its own
 * channel. The reverse step cuts the root off again to recover the channel name.
 */
#include "run/channel/channel_config.h"

#include <pugixml.hpp>

#include <exception>

#include "literals/deployment.h"

namespace corvane {
namespace {

// Built before the entry point runs, like any process-wide string.
const std::string ServerRoot = deployment::serverRoot();

}  // namespace

const std::string& serverRoot() { return ServerRoot; }

std::string defaultBaseUrl() { return ServerRoot + deployment::defaultChannelPart(); }

void applyChannelFile(const char* configFile, std::string& baseUrl) {
    pugi::xml_document document;
    if (document.load_file(configFile).status != pugi::status_ok) return;
    baseUrl = ServerRoot + document.child("channel").text().get() + "/";
}

std::string channelNameOf(const std::string& baseUrl) {
    if (baseUrl.size() <= ServerRoot.size() || baseUrl.compare(0, ServerRoot.size(), ServerRoot) != 0) return {};
    std::string channel = baseUrl.substr(ServerRoot.size());
    if (!channel.empty() && channel.back() == '/') channel.pop_back();
    return channel;
}

std::string configureChannel() {
    std::string baseUrl;
    try {
        // Set before the file is read, so an exception thrown while applying it still leaves the
        // default URL to return.
        baseUrl = defaultBaseUrl();
        applyChannelFile(deployment::configFileName().c_str(), baseUrl);
    } catch (const std::exception&) {
        // A broken configuration never stops the run.
    }
    return baseUrl;
}

}  // namespace corvane
