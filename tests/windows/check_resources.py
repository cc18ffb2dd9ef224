#!/usr/bin/env python3
"""Reads the resource tree of a PE32+ executable and checks the updater's:
RCDATA 108 is the page text followed by one NUL byte, icon group 101 has one
256x256 32-bit entry naming icon 1, icon 1 is the PNG, and manifest 1 asks for
administrator rights without UI access.

  check_resources.py EXE PAGE_BIN ICON_PNG MANIFEST
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

from pe_image import PeImage

RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 10, 14, 24


class Image(PeImage):
    def __init__(self, data):
        super().__init__(data)
        self.resource_rva = self.directory_rva(2)

    def entries(self, directory):
        """(id, offset-with-flag) pairs of one resource directory (ids only)."""
        base = self.offset(self.resource_rva)
        named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
        out = {}
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
            if not name & 0x80000000:
                out[name] = target
        return out

    def resources(self):
        """{(type, id): [data of every language]}."""
        base = self.offset(self.resource_rva)
        found = {}
        for rtype, type_dir in self.entries(0).items():
            for rid, id_dir in self.entries(type_dir & 0x7FFFFFFF).items():
                for _, leaf in self.entries(id_dir & 0x7FFFFFFF).items():
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    found.setdefault((rtype, rid), []).append(self.data[start:start + size])
        return found


def main():
    exe, page_bin, icon_png, manifest_path = sys.argv[1:5]
    with open(exe, "rb") as f:
        resources = Image(f.read()).resources()
    with open(page_bin, "rb") as f:
        page = f.read()
    with open(icon_png, "rb") as f:
        png = f.read()
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    def single(key):
        items = resources.get(key, [])
        check(len(items) == 1, "resource %s: %d copies" % (key, len(items)))
        return items[0] if items else b""

    text = single((RT_RCDATA, 108))
    check(text == page, "RCDATA 108 differs from %s" % page_bin)
    check(text.endswith(b"\0") and text.count(b"\0") == 1, "RCDATA 108 is not text followed by one NUL byte")

    group = single((RT_GROUP_ICON, 101))
    if len(group) == 6 + 14:
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        check((reserved, kind, count) == (0, 1, 1), "icon group header %s" % ((reserved, kind, count),))
        check((width, height, colours, planes, bits) == (0, 0, 0, 1, 32),
              "icon entry %s" % ((width, height, colours, planes, bits),))
        check(size == len(png) and icon_id == 1, "icon entry names %d bytes of icon %d" % (size, icon_id))
    else:
        check(False, "icon group 101 is %d bytes, not one entry" % len(group))
    check(single((RT_ICON, 1)) == png, "icon 1 is not %s" % icon_png)
    check(sorted(k for k in resources if k[0] == RT_ICON) == [(RT_ICON, 1)], "icons other than 1 present")

    manifest = single((RT_MANIFEST, 1))
    with open(manifest_path, "rb") as f:
        check(manifest == f.read(), "manifest 1 differs from %s" % manifest_path)
    levels = [e for e in ElementTree.fromstring(manifest).iter() if e.tag.endswith("requestedExecutionLevel")]
    check(len(levels) == 1 and levels[0].get("level") == "requireAdministrator" and levels[0].get("uiAccess") == "false",
          "requestedExecutionLevel %s" % [e.attrib for e in levels])

    for failure in failures:
        print("FAIL:", failure)
    print("resources of %s: %s" % (exe, "ok" if not failures else "%d failure(s)" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
