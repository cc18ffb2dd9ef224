#!/usr/bin/env python3
"""Reads the import table of a PE32+ executable and checks that every DLL it
imports statically is one Windows loads only from its own folder (a KnownDLL,
or ntdll): an elevated program started from a folder players can write would
otherwise load a DLL of that name planted beside it. The DLLs that are not
KnownDLLs must be delay-loaded instead: their names stand in the image for the
delay-load helper, and none is in the import table.

  check_imports.py EXE DELAY_LOADED_DLL...
"""
import struct
import sys

# HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs of
# Windows 10 and 11 (64-bit), plus ntdll and kernel32's own base, which the
# loader maps from the system folder before anything else.
KNOWN = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "kernelbase.dll", "msctf.dll", "msvcrt.dll",
    "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll",
    "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "wow64.dll",
    "ws2_32.dll",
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
    spans = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)

    names = []
    at = offset(import_rva) if import_rva else None
    while at is not None:
        name_rva = struct.unpack_from("<I", data, at + 12)[0]
        if name_rva == 0:
            break
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii").lower())
        at += 20
    return names


def main():
    exe, delayed = sys.argv[1], [name.lower() + ".dll" for name in sys.argv[2:]]
    with open(exe, "rb") as file:
        data = file.read()
    static = imports(data)
    problems = ["%s is imported statically but is no KnownDLL" % name for name in static if name not in KNOWN]
    for name in delayed:
        if name in static:
            problems.append("%s must be delay-loaded, not imported" % name)
        if name.encode("ascii") not in data.lower():
            problems.append("%s is named nowhere in the image: not delay-loaded" % name)
    print("static imports: " + ", ".join(sorted(static)))
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
