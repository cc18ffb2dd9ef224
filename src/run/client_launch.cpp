#include "run/client_launch.h"

#include "deployment_literals.h"
#include "platform/platform.h"
#include "run/launch_token.h"

namespace corvane {

void launchClient() {
    const std::string token = launchTokenText(platform::tickCount(), deploymentTokenConstants());
    UPDATER_LITERAL_TokenVariableName(variable);
    platform::setEnvironmentVariable(unscramble(variable), std::u16string(token.begin(), token.end()));
    UPDATER_LITERAL_LaunchVerb(verb);
    UPDATER_LITERAL_ClientExecutable(client);
    platform::startClient(unscramble(verb), unscramble(client));
    platform::sleepMilliseconds(1500);
}

std::string clientExecutablePath() {
    UPDATER_LITERAL_ClientExecutable(client);
    return platform::toUtf8(unscramble(client));
}

}  // namespace corvane
