/*
 * Runs command-line tools as child processes and returns what they print, so that tests get keys,
 * signatures and digests from the openssl program. The helpers build an argument list and pass it
 * through one runner, which throws on any failure; two of them then reshape the output into hex
 * text.
 */
#include "openssl_cli.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "temp_dir.h"

namespace corvane::test {
// Output goes to a file, not a pipe, so the parent can wait first and read later without the child
// blocking on a full pipe. execv does not search PATH, so the first argument must be the program's
// path.
std::string runToolOrThrow(std::vector<std::string> arguments) {
    TempDir capture;
    const std::string outPath = (capture / "out").string();
    std::vector<char*> argv;
    // These pointers reach into arguments, which must stay unchanged until execv.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(126);
        dup2(out, 1);
        execv(argv[0], argv.data());
        // _exit skips the destructors and exit handlers the child copied from its parent.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // A signal can interrupt the wait, which is then simply repeated.
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : "") + " failed");
    }
    return readFile(outPath);
}

std::string runOpenSsl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), OPENSSL_PROGRAM);
    return runToolOrThrow(std::move(arguments));
}

void generateEd25519Key(const std::filesystem::path& pemFile) {
    runOpenSsl({"genpkey", "-algorithm", "ed25519", "-out", pemFile.string()});
}

std::string signWithOpenSsl(const std::filesystem::path& pemFile, const std::filesystem::path& message) {
    return runOpenSsl({"pkeyutl", "-sign", "-rawin", "-inkey", pemFile.string(), "-in", message.string()});
}

std::string publicKeyHexWithOpenSsl(const std::filesystem::path& pemFile) {
    const std::string der = runOpenSsl({"pkey", "-in", pemFile.string(), "-pubout", "-outform", "DER"});
    if (der.size() < 32) throw std::runtime_error("openssl pkey gave no Ed25519 public key");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The DER form ends with the 32 raw key bytes, after a header. A byte 0xa7 becomes "a7".
    for (std::size_t i = der.size() - 32; i < der.size(); ++i) {
        const auto byte = static_cast<unsigned char>(der[i]);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

std::string sha256HexWithOpenSsl(const std::filesystem::path& file) {
    const std::string line = runOpenSsl({"dgst", "-sha256", "-r", file.string()});
    // With -r the digest comes first, followed by a space and the file name.
    return line.substr(0, line.find(' '));
}

}  // namespace corvane::test
