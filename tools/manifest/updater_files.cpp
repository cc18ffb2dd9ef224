/*
 * Builds one fixed list of names from the deployment settings and tests paths against it.
 */
#include "updater_files.h"

#include <algorithm>

#include "deployment_settings.h"

namespace corvane::tools {

const std::vector<std::string>& updaterOwnFiles() {
    // Built on the first call and then shared, so returned references stay valid until program
    // exit.
    static const std::vector<std::string> names{UPDATER_SERIAL_FILE_NAME_VALUE, UPDATER_VERIFY_RECORD_FILE_NAME,
                                                UPDATER_RUN_LOG_FILE_NAME};
    return names;
}

bool isUpdaterOwnFile(const std::string& forwardSlashPath) {
    const std::vector<std::string>& names = updaterOwnFiles();
    // Compares the whole string, case included, so a listed name behind an extra folder prefix
    // does not match.
    return std::find(names.begin(), names.end(), forwardSlashPath) != names.end();
}

}  // namespace corvane::tools
