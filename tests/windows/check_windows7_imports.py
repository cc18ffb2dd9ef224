#!/usr/bin/env python3
"""Reads the import table of a PE32+ executable: while its application manifest
declares Windows 7, it must import none of the functions Windows 7 lacks (a
missing import keeps the program from loading at all). The list names the
functions this program's code or its libraries have used or are likely to; a
new one is resolved at run time (GetProcAddress) instead.

  check_windows7_imports.py EXE MANIFEST
"""
import struct
import sys

WINDOWS7_ID = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
# Functions that appeared with Windows 8 or later.
NEWER = {
    "kernel32.dll": {"GetSystemTimePreciseAsFileTime", "CreateFile2", "GetCurrentThreadStackLimits",
                     "SetThreadDescription", "GetThreadDescription", "WaitOnAddress", "WakeByAddressSingle",
                     "WakeByAddressAll", "PrefetchVirtualMemory", "SetFileInformationByHandleEx",
                     "GetOverlappedResultEx", "CreateFileMappingFromApp", "VirtualAlloc2", "MapViewOfFile3"},
    "kernelbase.dll": {"GetSystemTimePreciseAsFileTime"},
    "user32.dll": {"GetDpiForWindow", "SetThreadDpiAwarenessContext", "GetPointerType"},
    "advapi32.dll": {"CveEventWrite"},
}


def imports(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    import_rva = struct.unpack_from("<I", data, optional + 112 + 1 * 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for size, start, raw_size, raw in spans:
            if start <= rva < start + max(size, raw_size):
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)

    def text(rva):
        at = offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii")

    found = {}
    descriptor = offset(import_rva)
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<IIIII", data, descriptor)
        if name == 0:
            return found
        names = found.setdefault(text(name).lower(), set())
        entry = offset(lookup or thunks)
        while True:
            value = struct.unpack_from("<Q", data, entry)[0]
            if value == 0:
                break
            if not value & (1 << 63):  # by name: hint, then the name
                names.add(text((value & 0x7FFFFFFF) + 2))
            entry += 8
        descriptor += 20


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
