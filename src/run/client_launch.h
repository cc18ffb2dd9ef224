// The last step of a run: put the launch token into the environment, start the
// client and wait 1500 ms; the process then ends (in main).
#pragma once

#include <optional>
#include <string>

#include "files/expected_digest.h"

namespace corvane {

class VerificationRecord;

// The client file is opened once, not through a link, and judged through that
// handle: nobody but the updater's user may change it, and when the manifest
// lists it, it holds the listed bytes: the handle's stamp is the one this run
// noted in the record with the listed digest (found current, or installed),
// or else the file is hashed again (MD5, and SHA-256 when listed). Without a
// record it is always hashed. That very file is then started
// (platform::startClient). A client that fails a check is not started: thrown
// as std::runtime_error, whose text names it, for the run's "Fail". Nothing at
// the client's name: nothing is started, nothing shown, and false returned
// so that the run log does not say it started; true once it was started. Other
// failures of the start itself (not executable) are not examined.
bool launchClient(const std::optional<ExpectedDigest>& listed, const VerificationRecord* record);

// The client executable's path as a DownloadSet key (forward-slash form).
std::string clientExecutablePath();

}  // namespace corvane
