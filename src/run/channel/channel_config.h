// The update channel: BaseUrl from the server root and the local configuration
// file's top-level channel element.
#pragma once

#include <string>

namespace corvane {

// The server root, unscrambled once during static initialisation.
const std::string& serverRoot();

// Step 1 of the configuration: ServerRoot + DefaultChannelPart.
std::string defaultBaseUrl();

// ServerRoot + channel text + "/" when configFile loads as XML (an absent or
// empty top-level channel gives ServerRoot + "/"); otherwise baseUrl is left as
// it stands. Throws only std::bad_alloc.
void applyChannelFile(const char* configFile, std::string& baseUrl);

// The channel a BaseUrl names: the text between the server root and the last
// "/" (empty for the root itself, or for a BaseUrl not under the root).
std::string channelNameOf(const std::string& baseUrl);

// The whole stage with the built-in names: the run's BaseUrl. Exceptions are
// dropped; BaseUrl then keeps the value it had.
std::string configureChannel();

}  // namespace corvane
