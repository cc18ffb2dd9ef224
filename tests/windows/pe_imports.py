"""The import table of a PE32+ executable, for the checks that read the built
program (check_imports.py, check_windows7_imports.py)."""
import struct

from pe_image import PeImage


def imports(data):
    image = PeImage(data)
    offset = image.offset

    def text(rva):
        at = offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii")

    found = {}
    descriptor = offset(image.directory_rva(1))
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
