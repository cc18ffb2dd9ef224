// The files the updater keeps in an install folder for itself, as this build of
// it names them: never part of a release, never published, never reported by
// --check. The demo and the tests ask the tool for them (--updater-files), so
// that a file the updater adds is known everywhere from this one list.
#pragma once

#include <string>
#include <vector>

namespace corvane::tools {

const std::vector<std::string>& updaterOwnFiles();

bool isUpdaterOwnFile(const std::string& forwardSlashPath);

}  // namespace corvane::tools
