// How a manifest path becomes a download key, a URL and a local file name, and
// which paths are refused because they would leave the install folder.
#pragma once

#include <string>

namespace corvane {

// True when the path may be used: its bytes name something on this system
// (platform::localNameOf: on Windows valid UTF-8, or valid in the ANSI code
// page), and that name is not absolute, has no drive or root, no ".." element
// with either separator; on Windows also every element one Windows stores under
// its own name (see windowsNameProblem). Unsafe entries are skipped entirely.
bool isSafeManifestPath(const std::string& path);

// Why Windows cannot store one path element under its own name: a reserved
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or
// without an extension, in any case), which opens the device; a trailing dot or
// space, which Windows strips so two names meet; or a character Windows forbids
// (< > : " | ? * and control bytes; a colon names an alternate data stream).
// Empty when the element is fine. Portable: the studio's tool applies it to every
// release, on any system. Never throws (apart from allocation).
std::string windowsNameProblem(const std::string& element);

// Whether the file system takes two names for one: byte for byte on Linux; on
// Windows, whose file systems compare names without regard to case, also when
// they differ only in the case of ASCII letters (the updater's own names, the
// only ones compared here, are ASCII). sameLocalName compares whole names,
// endsWithLocalName a name's end with a suffix that is not all of it.
bool sameLocalName(const std::string& a, const std::string& b);
bool endsWithLocalName(const std::string& name, const std::string& suffix);
// A key under which names sameLocalName takes for one are one: the name
// itself on Linux, its ASCII letters in upper case on Windows.
std::string localNameKey(const std::string& name);

// The DownloadSet key: the manifest's bytes with every backslash that is a
// separator replaced by "/" (platform::withForwardSlashes). The URL is made
// from it, so the server is asked for the manifest's own bytes.
std::string toForwardSlashPath(const std::string& path);

// The name handed to local file operations, from a manifest path or a
// DownloadSet key. On Linux backslashes are separators too, so a manifest
// written with backslashes means the same files on both platforms; on Windows
// the path is the name platform::localNameOf reads from its bytes (UTF-8),
// empty when they name nothing (never for a path isSafeManifestPath accepts).
std::string toLocalPath(const std::string& path);

// A local path cut before its last element: the folder (empty for the install
// folder itself) and the name in it. The separator is "/", and on Windows "\"
// as well.
struct LocalEntry {
    std::string folder;
    std::string name;
};
LocalEntry splitLocalPath(const std::string& localPath);

// The URL of a forward-slash path: BaseUrl followed by the path, every byte that
// may not stand in a URL path percent-encoded (allowed: A-Z a-z 0-9 - . _ ~ ! $ &
// ' ( ) * , = : @ /). "+" and ";" are encoded too: several object stores read
// them as a space and as the start of path parameters.
std::string buildFileUrl(const std::string& baseUrl, const std::string& forwardSlashPath);

}  // namespace corvane
