#include "platform/wide_names_win32.h"

#include <windows.h>

namespace corvane::platform {

std::wstring wideFromAnsi(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, out.data(), size);
    return out;
}

std::wstring widePath(const std::string& path) {
    std::wstring relative = wideFromAnsi(path);
    // Room for the current directory is left too: the limit counts the whole path.
    constexpr std::size_t ShortEnough = 200;
    if (relative.size() < ShortEnough) {
        wchar_t current[MAX_PATH + 1];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
        if (length != 0 && length + relative.size() < MAX_PATH - 12) return relative;
    }
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return relative;
    std::wstring current(needed, L'\0');
    current.resize(GetCurrentDirectoryW(needed, current.data()));
    std::wstring full = current.compare(0, 4, L"\\\\?\\") == 0 ? current
                        : current.compare(0, 2, L"\\\\") == 0  ? L"\\\\?\\UNC\\" + current.substr(2)
                                                               : L"\\\\?\\" + current;
    // \\?\ paths are taken literally, so the elements are tidied here.
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = relative.size();
        const std::wstring element = relative.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == L".") continue;
        if (full.back() != L'\\') full += L'\\';
        full += element;
    }
    return full;
}

}  // namespace corvane::platform
