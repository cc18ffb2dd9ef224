#include "run/client_launch.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "files/install_folder.h"
#include "literals/deployment.h"
#include "net/body_check.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"
#include "run/launch_token.h"
#include "verify/verification_record.h"

namespace corvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the open file from its start through both digests the manifest lists.
// False when it does not match, or cannot be read whole.
bool holdsListedBytes(std::FILE* file, const ExpectedDigest& listed) {
    if (!platform::seekFile(file, 0)) return false;
    BodyDigest digest(listed);
    std::vector<char> buffer(1u << 20);
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file);
        if (count > 0) digest.update(buffer.data(), count);
        if (count < buffer.size()) break;
    }
    return !std::ferror(file) && digest.finishAndMatch();
}

}  // namespace

bool launchClient(const std::optional<ExpectedDigest>& listed, const VerificationRecord* record) {
    const std::string client = clientExecutablePath();
    const std::string localPath = platform::toUtf8(deployment::clientExecutable().c_str());
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(localPath, folder);
    std::FILE* opened = nullptr;
    const platform::ReadOpen found = name ? folder.openToStart(*name, &opened) : platform::ReadOpen::missing;
    if (found == platform::ReadOpen::missing) {
        platform::sleepMilliseconds(1500);
        return false;
    }
    if (found != platform::ReadOpen::opened)
        throw std::runtime_error("The client " + client + " is not a file that can be started; it was not started.");
    std::unique_ptr<std::FILE, FileCloser> file(opened);
    // It runs with the updater's rights: a file anyone else may still change
    // is never started, whatever it holds now.
    if (!platform::onlyThisUserMayChange(file.get()))
        throw std::runtime_error("The client " + client +
                                 " may be changed by other users of this computer; it was not started.");
    if (listed && listed->checkable()) {
        // The everyday launch: the file is as this run found or installed it,
        // which its stamp from this very handle tells without a read.
        const std::optional<platform::FileStamp> before = platform::stampOfOpenFile(file.get());
        const bool known = before && record != nullptr && record->notedDigestAt(client, *before) == listed->md5;
        // Read again otherwise. Only the updater's user may write it, so what
        // is read is what runs; its stamp may still change (a rename by
        // someone who may write the folder sets its change time).
        if (!known && !(before && holdsListedBytes(file.get(), *listed))) {
            throw std::runtime_error("The client " + client + " is not the release's; it was not started.");
        }
    }
    const std::string token = launchTokenText(platform::tickCount(), deploymentTokenConstants());
    platform::setEnvironmentVariable(deployment::tokenVariableName().c_str(),
                                     std::u16string(token.begin(), token.end()));
    platform::startClient(deployment::launchVerb().c_str(), deployment::clientExecutable().c_str(), file.get());
    file.reset();
    platform::sleepMilliseconds(1500);
    return true;
}

std::string clientExecutablePath() { return platform::toUtf8(deployment::clientExecutable().c_str()); }

}  // namespace corvane
