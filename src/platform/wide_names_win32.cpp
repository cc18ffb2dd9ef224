/*
 * Turns the program's narrow names into UTF-16 for the wide Windows calls, and back. Manifest
 * bytes go through a strict decoder, whose refusal of malformed UTF-8 is what selects the ANSI
 * code page; the other conversions are lenient and replace what they cannot convert. A path for a
 * system call is then built from the UTF-8 name and the process's current directory, read anew at
 * each call, so the result holds only while that directory stays the same.
 */
#include "platform/wide_names_win32.h"

#include <windows.h>

#include "platform/platform.h"

namespace corvane::platform {

namespace {

// Strict: bytes the code page does not define, or a character cut short,
// give nothing instead of a replacement character.
std::optional<std::wstring> strictWide(UINT codePage, const std::string& text) {
    // The conversion call returns 0 for a zero length, which is also its failure value, so empty
    // text is answered first and counts as valid.
    if (text.empty()) return std::wstring();
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) != size)
        return std::nullopt;
    return out;
}

std::string utf8FromWide(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string localFromWide(const std::wstring& text) { return utf8FromWide(text); }

std::wstring wideFromLocal(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

std::optional<std::wstring> wideFromManifest(const std::string& bytes, unsigned ansiCodePage) {
    // UTF-8 has to be tried first, since a single-byte code page accepts nearly all byte
    // sequences: C3 A9 is one character in UTF-8 but would pass as two in code page 1252.
    if (std::optional<std::wstring> utf8 = strictWide(CP_UTF8, bytes)) return utf8;
    return strictWide(ansiCodePage, bytes);
}

std::optional<std::string> localNameIn(unsigned ansiCodePage, const std::string& manifestPath) {
    const std::optional<std::wstring> wide = wideFromManifest(manifestPath, ansiCodePage);
    // Names reach the system as NUL-terminated text, so one with a NUL inside would be cut there
    // and stand for another file.
    if (!wide || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    return utf8FromWide(*wide);
}

std::string withForwardSlashesIn(unsigned ansiCodePage, const std::string& manifestPath) {
    std::string result = manifestPath;
    // In UTF-8, and in any single-byte code page, every "\" byte is the
    // character; in a double-byte ANSI code page a lead byte takes the next
    // byte with it.
    const bool ansi = !strictWide(CP_UTF8, manifestPath) && strictWide(ansiCodePage, manifestPath);
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (ansi && IsDBCSLeadByteEx(ansiCodePage, static_cast<BYTE>(result[i]))) {
            // Steps over the trail byte, which can equal a backslash: in code page 932 the bytes
            // 83 5C are one character, and changing 5C would destroy it.
            ++i;
        } else if (result[i] == '\\') {
            result[i] = '/';
        }
    }
    return result;
}

std::optional<std::string> localNameOf(const std::string& manifestPath) { return localNameIn(CP_ACP, manifestPath); }

std::string withForwardSlashes(const std::string& manifestPath) { return withForwardSlashesIn(CP_ACP, manifestPath); }

std::wstring widePath(const std::string& path) {
    std::wstring relative = wideFromLocal(path);
    // Room for the current directory is left too: the limit counts the whole path.
    constexpr std::size_t ShortEnough = 200;
    if (relative.size() < ShortEnough) {
        wchar_t current[MAX_PATH + 1];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
        // With MAX_PATH at 260 the sum must stay below 248: beside a directory of 100 characters,
        // a name of 147 is returned unchanged and one of 148 gets the long form.
        if (length != 0 && length + relative.size() < MAX_PATH - 12) return relative;
    }
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return relative;
    std::wstring current(needed, L'\0');
    // The size asked for above counts the terminating NUL, while this call returns the length
    // without it, so the resize drops the NUL.
    current.resize(GetCurrentDirectoryW(needed, current.data()));
    // A directory already prefixed stays as it is, \\server\share becomes \\?\UNC\server\share,
    // and C:\app becomes \\?\C:\app.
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
