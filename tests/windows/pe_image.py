"""The layout of a PE32+ executable that the checks of the built program read:
its data directories and where a relative virtual address lies in the file
(pe_imports.py, check_resources.py)."""
import struct


class PeImage:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        self.optional = pe + 24
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            raise ValueError("not PE32+")
        table = self.optional + optional_size
        self.sections = []
        for i in range(sections):
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(size, raw_size), raw))

    def directory_rva(self, index):
        """The RVA of data directory `index` of the PE32+ optional header
        (1: imports, 2: resources)."""
        return struct.unpack_from("<I", self.data, self.optional + 112 + index * 8)[0]

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)
