#!/usr/bin/env python3
"""Reads the import table of a PE32+ executable: while its application manifest
declares Windows 7, it must import none of the functions Windows 7 lacks (a
missing import keeps the program from loading at all). The list names the
functions this program's code or its libraries have used or are likely to; a
new one is resolved at run time (GetProcAddress) instead.

  check_windows7_imports.py EXE MANIFEST
"""
import sys

from pe_imports import imports

WINDOWS7_ID = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
# Functions that appeared with Windows 8 or later (SetDefaultDllDirectories:
# on Windows 7 only with an update, KB2533623).
NEWER = {
    "kernel32.dll": {"GetSystemTimePreciseAsFileTime", "SetDefaultDllDirectories", "CreateFile2", "GetCurrentThreadStackLimits",
                     "SetThreadDescription", "GetThreadDescription", "WaitOnAddress", "WakeByAddressSingle",
                     "WakeByAddressAll", "PrefetchVirtualMemory", "SetFileInformationByHandleEx",
                     "GetOverlappedResultEx", "CreateFileMappingFromApp", "VirtualAlloc2", "MapViewOfFile3"},
    "kernelbase.dll": {"GetSystemTimePreciseAsFileTime"},
    "user32.dll": {"GetDpiForWindow", "SetThreadDpiAwarenessContext", "GetPointerType"},
    "advapi32.dll": {"CveEventWrite"},
}


def main():
    exe, manifest_path = sys.argv[1:3]
    with open(manifest_path, encoding="utf-8") as f:
        declares_windows7 = WINDOWS7_ID in f.read().lower()
    with open(exe, "rb") as f:
        found = imports(f.read())
    check = [(dll, name) for dll, names in found.items() for name in sorted(names & NEWER.get(dll, set()))]
    print("%s imports %d functions of %d DLLs; Windows 7 %s" % (
        exe, sum(len(n) for n in found.values()), len(found), "declared" if declares_windows7 else "not declared"))
    if declares_windows7 and check:
        for dll, name in check:
            print("FAIL: %s!%s does not exist on Windows 7" % (dll, name))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
