#!/usr/bin/python3
"""Small picture files whose headers claim far more than their data holds.

    picture_claims.py <folder>

Writes, with zlib and the formats' own rules (no picture library):
  claim.png             20000 x 20000 RGB, data for its first row only (about 150 bytes)
  claim-interlaced.png  10000 x 10000 RGB interlaced (Adam7), data for the first pass only
                        (1250 x 1250 pixels, a few KB)
  claim.tif             16000 x 16000 RGB, Deflate, 4 strips of 4000 rows of which the
                        file holds a few bytes each (under 200 bytes)
A decoder that reserves the claimed picture before it decodes takes 1.1 GB, 300 MB and
768 MB for them; each file fails as soon as its data runs out.

    picture_claims.py <folder> seeds

writes the same three files for a fuzz target's seeds, the interlaced one with data for the
first 16 rows of its first pass only (its mutants are decoded many thousand times).

    picture_claims.py <folder> large

writes instead large.png, a whole grey picture of 12000 x 12000 RGB pixels (432 MB decoded)
in about 420 KB, for reads that must run out of memory.
"""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(path, width, height, interlaced, raw):
    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1 if interlaced else 0)
    body = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(body)


def tiff(path, width, height, strips):
    rows = height // strips
    data = zlib.compress(b"\0" * (width * 3), 9)  # one row of the strip; the rest is missing
    entries = []
    out = bytearray(b"II*\0\0\0\0\0")
    offsets = []
    for _ in range(strips):
        offsets.append(len(out))
        out += data
    arrays = len(out)
    out += struct.pack("<%dI" % strips, *offsets) + struct.pack("<%dI" % strips, *([len(data)] * strips))
    bits = len(out)
    out += struct.pack("<3H", 8, 8, 8)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits), (259, 3, 1, 8), (262, 3, 1, 2),
               (273, 4, strips, arrays), (277, 3, 1, 3), (278, 4, 1, rows), (279, 4, strips, arrays + 4 * strips),
               (284, 3, 1, 1)]
    directory = len(out)
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        out += struct.pack("<HHI", tag, typ, count) + (struct.pack("<HH", value, 0) if typ == 3 and count == 1
                                                        else struct.pack("<I", value))
    out += struct.pack("<I", 0)
    out[4:8] = struct.pack("<I", directory)
    with open(path, "wb") as f:
        f.write(out)


def large(path):
    width = height = 12000
    row = b"\0" + b"\x80" * (width * 3)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def main(folder, what=""):
    os.makedirs(folder, exist_ok=True)
    if what == "large":
        large(os.path.join(folder, "large.png"))
        return
    png(os.path.join(folder, "claim.png"), 20000, 20000, False, b"\0" * (1 + 20000 * 3))
    # Adam7's first pass: every 8th row from row 0, every 8th column from column 0.
    pass_width, pass_height = (10000 + 7) // 8, (10000 + 7) // 8
    png(os.path.join(folder, "claim-interlaced.png"), 10000, 10000, True,
        (b"\0" + b"\x40" * (pass_width * 3)) * (16 if what == "seeds" else pass_height))
    tiff(os.path.join(folder, "claim.tif"), 16000, 16000, 4)


if __name__ == "__main__":
    main(*sys.argv[1:3])
