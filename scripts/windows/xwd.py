#!/usr/bin/env python3
"""Reads a screen dump of `xwd -root` (ZPixmap, 24 or 32 bits a pixel, true colour) for the tray's
end-to-end checks, with nothing but Python's own modules.

  xwd.py count <dump> <rrggbb> [x y width height]   pixels of exactly that colour (in the rectangle)
  xwd.py busy <dump> x y width height                pixels that differ from the rectangle's commonest colour
  xwd.py png <dump> <out.png>                        the dump as a PNG file
"""
import collections
import struct
import sys
import zlib


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, colours = fields[14:17], fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32) or masks != (0xFF0000, 0xFF00, 0xFF):
        sys.exit(f"xwd.py: {path}: not a true-colour ZPixmap dump of 24 or 32 bits a pixel")
    start = header_size + colours * 12
    step = bits_per_pixel // 8
    endian = "little" if byte_order == 0 else "big"
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        if len(line) < width * step:
            sys.exit(f"xwd.py: {path}: cut short at row {y}")
        rows.append([int.from_bytes(line[x:x + step], endian) & 0xFFFFFF for x in range(0, width * step, step)])
    return width, height, rows


def region(rows, width, height, box):
    x, y, w, h = box or (0, 0, width, height)
    return [p for row in rows[max(y, 0):min(y + h, height)] for p in row[max(x, 0):min(x + w, width)]]


def png(width, height, rows):
    raw = b"".join(b"\0" + b"".join(p.to_bytes(3, "big") for p in row) for row in rows)
    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(args):
    if len(args) == 3 and args[0] == "png":
        width, height, rows = read(args[1])
        with open(args[2], "wb") as f:
            f.write(png(width, height, rows))
    elif len(args) in (3, 7) and args[0] == "count":
        width, height, rows = read(args[1])
        box = tuple(map(int, args[3:])) if len(args) == 7 else None
        print(region(rows, width, height, box).count(int(args[2], 16)))
    elif len(args) == 6 and args[0] == "busy":
        width, height, rows = read(args[1])
        pixels = region(rows, width, height, tuple(map(int, args[2:])))
        common = collections.Counter(pixels).most_common(1)
        print(len(pixels) - (common[0][1] if common else 0))
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
