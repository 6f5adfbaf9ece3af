"""Reads a 24-bit BMP with struct (independently of the writer) and prints its header fields
and the grey value (the blue byte; the three are checked equal) of each requested pixel.

usage: bmp_pixels.py file.bmp x,y [x,y ...]
prints: size=<file size field> offset=<pixel offset> width=<w> height=<h> bits=<b>
        then one line per pixel: <x> <y> <value>
"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert data[:2] == b"BM"
size, offset = struct.unpack_from("<I4xI", data, 2)
header, width, height, planes, bits = struct.unpack_from("<IiiHH", data, 14)
assert header == 40 and planes == 1 and bits == 24
assert size == len(data), (size, len(data))
row_bytes = (width * 3 + 3) // 4 * 4
top_down = height < 0
print(f"size={size} offset={offset} width={width} height={height} bits={bits} row={row_bytes}")
for arg in sys.argv[2:]:
    x, y = (int(v) for v in arg.split(","))
    stored_row = y if top_down else abs(height) - 1 - y
    at = offset + stored_row * row_bytes + 3 * x
    b, g, r = data[at], data[at + 1], data[at + 2]
    assert b == g == r, (b, g, r)
    print(x, y, b)
