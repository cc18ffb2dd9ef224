#!/usr/bin/env python3
"""Files the Windows resource script embeds.

  resource_files.py icon PNG OUT.ico       one-entry icon file around a 256x256 PNG
  resource_files.py placeholder-png OUT    a 256x256 PNG standing in for the icon
  resource_files.py placeholder-page OUT   an empty page script and its NUL byte
"""
import struct
import sys
import zlib


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def icon(png_path, out_path):
    with open(png_path, "rb") as f:
        png = f.read()
    width, height = png_size(png)
    if (width, height) != (256, 256):
        sys.exit("the icon must be 256 by 256 pixels, not %d by %d" % (width, height))
    # A 256-pixel side is stored as 0; one plane, 32 bits, the image right after
    # the 6-byte header and the one 16-byte entry.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    with open(out_path, "wb") as f:
        f.write(header + entry + png)


def placeholder_png(out_path):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    # A near-black square with a yellow block in the middle.
    rows = []
    for y in range(256):
        row = bytearray([0])
        for x in range(256):
            inside = 80 <= x < 176 and 80 <= y < 176
            row += bytes((0xF1, 0xC4, 0x0F, 0xFF) if inside else (0x18, 0x18, 0x18, 0xFF))
        rows.append(bytes(row))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    with open(out_path, "wb") as f:
        f.write(data)


def placeholder_page(out_path):
    with open(out_path, "wb") as f:
        f.write(b'document.body.innerHTML = "";\0')


def main():
    command = sys.argv[1]
    if command == "icon":
        icon(sys.argv[2], sys.argv[3])
    elif command == "placeholder-png":
        placeholder_png(sys.argv[2])
    elif command == "placeholder-page":
        placeholder_page(sys.argv[2])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
