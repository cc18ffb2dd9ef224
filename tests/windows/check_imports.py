#!/usr/bin/env python3
"""Reads the import table of a PE32+ executable and checks that every DLL it
imports statically is one Windows loads only from its own folder (a KnownDLL,
or ntdll): an elevated program started from a folder players can write would
otherwise load a DLL of that name planted beside it. The DLLs that are not
KnownDLLs must be delay-loaded instead: their names stand in the image for the
delay-load helper, and none is in the import table.

  check_imports.py EXE DELAY_LOADED_DLL...
"""
import sys

from pe_imports import imports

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
