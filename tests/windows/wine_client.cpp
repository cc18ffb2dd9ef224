// The client of the Wine run: records how the updater started it (the launch
// token from its environment, its current directory and its argument count) in
// client-record.txt in that directory.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, directory);
    const char* token = std::getenv(TOKEN_VARIABLE);
    std::FILE* record = std::fopen("client-record.txt.tmp", "wb");
    if (record == nullptr) return 1;
    std::fprintf(record, "token=%s\ncwd=%s\narguments=%d\n", token ? token : "", directory, argc - 1);
    std::fclose(record);
    // Whole or not at all: the test polls for the final name.
    MoveFileExA("client-record.txt.tmp", "client-record.txt", MOVEFILE_REPLACE_EXISTING);
    return 0;
}
