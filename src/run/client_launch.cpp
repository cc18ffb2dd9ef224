/*
 * Passes the client a token built from the current tick count through the environment, set before
 * the start so the new process can inherit it.
 */
#include "run/client_launch.h"

#include "literals/deployment.h"
#include "platform/platform.h"
#include "run/launch_token.h"

namespace corvane {

void launchClient() {
    const std::string token = launchTokenText(platform::tickCount(), deploymentTokenConstants());
    // Widens char by char, which is correct only for ASCII text.
    platform::setEnvironmentVariable(deployment::tokenVariableName().c_str(),
                                     std::u16string(token.begin(), token.end()));
    platform::startClient(deployment::launchVerb().c_str(), deployment::clientExecutable().c_str());
    platform::sleepMilliseconds(1500);
}

std::string clientExecutablePath() { return platform::toUtf8(deployment::clientExecutable().c_str()); }

}  // namespace corvane
