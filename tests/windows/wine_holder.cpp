// Holds a file the way a scanner or an indexer does, for the Wine runs: open
// for reading without sharing delete, so that it can be neither renamed nor
// removed and nothing can replace it.
//   wine-holder HELD WATCHED SIZE HOLD_MS MARKERS
// Opens HELD as soon as it can be opened, then writes MARKERS\holding. Once
// the file WATCHED (by name, or by the held handle when it is HELD) holds
// SIZE bytes, it waits HOLD_MS more and lets go; with a negative HOLD_MS it
// lets go only once MARKERS\stop exists. It then writes MARKERS\let-go,
// holding "at-name=1" when WATCHED was still at its name at that moment.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void mark(const std::string& path, const char* text) {
    std::FILE* file = std::fopen((path + ".tmp").c_str(), "wb");
    if (file == nullptr) return;
    std::fputs(text, file);
    std::fclose(file);
    MoveFileExA((path + ".tmp").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

long long sizeAt(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const std::string held = argv[1];
    const std::string watched = argv[2];
    const long long size = std::atoll(argv[3]);
    const long holdMs = std::atol(argv[4]);
    const std::string markers = argv[5];
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; file == INVALID_HANDLE_VALUE; ++tries) {
        if (tries == 120000) return 3;
        file = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(1);
    }
    mark(markers + "\\holding", "1");
    for (;;) {
        LARGE_INTEGER now{};
        const long long at = watched == held ? (GetFileSizeEx(file, &now) ? now.QuadPart : -1) : sizeAt(watched);
        if (at >= size) break;
        Sleep(1);
    }
    if (holdMs >= 0) {
        Sleep(static_cast<DWORD>(holdMs));
    } else {
        while (!exists(markers + "\\stop")) Sleep(10);
    }
    const bool atName = exists(watched);
    CloseHandle(file);
    mark(markers + "\\let-go", atName ? "at-name=1" : "at-name=0");
    return 0;
}
