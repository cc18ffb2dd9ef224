// Stands in for the game client: records its launch token, arguments and folder
// in client_record.txt in its current directory, and which file ran: the owner
// and size of its own executable, so that a test tells the release's client
// from a look-alike someone else put at its name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    (void)argv;
    const char* variable = std::getenv("E2E_TOKEN_VARIABLE");
    const char* token = std::getenv(variable ? variable : "CVT");
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    struct stat self {};
    const bool known = stat("/proc/self/exe", &self) == 0;
    std::ofstream out("client_record.txt.tmp");
    out << "token=" << (token ? token : "") << "\nargc=" << argc << "\ncwd=" << cwd << "\n";
    if (known) out << "exe-owner=" << self.st_uid << "\nexe-size=" << self.st_size << "\n";
    out.close();
    std::rename("client_record.txt.tmp", "client_record.txt");
    return 0;
}
