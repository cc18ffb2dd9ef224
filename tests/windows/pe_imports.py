"""The import table of a PE32+ executable, for the checks that read the built
program (check_imports.py, check_windows7_imports.py)."""
import struct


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
