// Helpers of the tools' tests: temp folders, file trees, child processes and a
// loopback HTTP server serving a folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace corvane::toolstest {

// The shared fixtures of tests/support, under the names these tests use.
using TempFolder = corvane::test::TempDir;
using corvane::test::md5Hex;
using corvane::test::readFile;
using corvane::test::writeFile;

// Every regular file under the folder: forward-slash path -> content; folders
// as path + "/" -> "".
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& folder);

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> arguments;  // argv[0] is the program's path
    std::filesystem::path workingDirectory;
    std::map<std::string, std::string> setVariables;
    std::vector<std::string> unsetVariables;
    // Standard output goes to this file instead, which stays (for processes the
    // program starts and that may write after it ended).
    std::filesystem::path outputFile;
};

// Runs the program to its end, standard output and error captured (a process it
// started that outlives it is not waited for). Throws std::runtime_error when
// the program cannot be started.
ProgramResult runProgram(const ProgramRun& run);

// Waits up to ten seconds for the file to hold the text; returns its content.
std::string waitForText(const std::filesystem::path& file, const std::string& text);

// Serves a folder's files over HTTP on 127.0.0.1:port until destroyed; records
// the decoded paths it was asked for.
class LoopbackFolderServer {
public:
    LoopbackFolderServer(const std::filesystem::path& folder, int port);
    ~LoopbackFolderServer();
    LoopbackFolderServer(const LoopbackFolderServer&) = delete;
    LoopbackFolderServer& operator=(const LoopbackFolderServer&) = delete;
    std::vector<std::string> requestedPaths() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::toolstest
