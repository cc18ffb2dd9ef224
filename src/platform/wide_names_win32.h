// How narrow names reach the wide Windows calls. A manifest path's bytes are
// read once (localNameOf in platform.h): as UTF-8 when they are valid UTF-8,
// else in the ANSI code page. From then on every narrow name of the program is
// UTF-8 and is converted to UTF-16 here, right before a system call.
#pragma once

#include <optional>
#include <string>

namespace corvane::platform {

// One name (or relative path) in UTF-8, as UTF-16. Invalid bytes, which no
// name made by localNameOf holds, become U+FFFD.
std::wstring wideFromLocal(const std::string& text);

// A name the system gave (a folder's listing) as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string localFromWide(const std::wstring& text);

// A manifest path's bytes as UTF-16: UTF-8 when valid, else the given ANSI
// code page (CP_ACP: the system's); nothing when invalid in both.
std::optional<std::wstring> wideFromManifest(const std::string& bytes, unsigned ansiCodePage);

// localNameOf and withForwardSlashes (platform.h) with a given ANSI code page
// in place of the system's, so that one system can check several.
std::optional<std::string> localNameIn(unsigned ansiCodePage, const std::string& manifestPath);
std::string withForwardSlashesIn(unsigned ansiCodePage, const std::string& manifestPath);

// A path relative to the current directory, as the wide calls take it: the
// name itself while it is short, and the \\?\ form of the whole path (the
// current directory's, "/" turned into "\" and "." elements dropped) when it
// would pass the classic limit.
std::wstring widePath(const std::string& path);

}  // namespace corvane::platform
