#!/usr/bin/env python3
"""Writes OpenEXR scan-line files byte by byte (not through any OpenEXR writer), whole or
with chunks that do not hold the lines they cover.

    exr_chunks.py <case> <output file>

Cases: good-<c> (a 37 x 20 picture of known half values, c one of none, rle, zips, zip),
short-<c> (its first chunk unpacks to 16 bytes fewer than its lines need), wide-zips (a data
window 20,000,000 pixels wide, one line, whose chunk unpacks to 16 bytes) and wide-zip (a
window 201,326,592 pixels wide and 3 lines, likewise).

Pixel (x, y) of the good files: R = x / 64, G = y / 32, B = (x + y) / 128, A = 1, as half.
"""
import struct
import sys
import zlib

COMPRESSION = {'none': 0, 'rle': 1, 'zips': 2, 'zip': 3}
LINES = {0: 1, 1: 1, 2: 1, 3: 16}
CHANNELS = 'ABGR'  # the file's order (sorted by name)


def attribute(name, kind, value):
    return name.encode() + b'\0' + kind.encode() + b'\0' + struct.pack('<i', len(value)) + value


def header(width, height, compression):
    channels = b''.join(c.encode() + b'\0' + struct.pack('<iB3xii', 1, 0, 1, 1) for c in CHANNELS) + b'\0'
    window = struct.pack('<iiii', 0, 0, width - 1, height - 1)
    return (b'\x76\x2f\x31\x01' + struct.pack('<I', 2) +
            attribute('channels', 'chlist', channels) +
            attribute('compression', 'compression', bytes([compression])) +
            attribute('dataWindow', 'box2i', window) +
            attribute('displayWindow', 'box2i', window) +
            attribute('lineOrder', 'lineOrder', b'\0') +
            attribute('pixelAspectRatio', 'float', struct.pack('<f', 1.0)) +
            attribute('screenWindowCenter', 'v2f', struct.pack('<ff', 0.0, 0.0)) +
            attribute('screenWindowWidth', 'float', struct.pack('<f', 1.0)) + b'\0')


def line(width, y):
    """One scan line: each channel's samples in turn, little-endian half."""
    value = {'A': lambda x: 1.0, 'B': lambda x: (x + y) / 128, 'G': lambda x: y / 32, 'R': lambda x: x / 64}
    return b''.join(struct.pack('<%de' % width, *[value[c](x) for x in range(width)]) for c in CHANNELS)


def predicted(raw):
    """The byte order and predictor that the ZIP and RLE compressions apply before packing."""
    n = len(raw)
    t = bytearray(n)
    t[:(n + 1) // 2] = raw[0::2]
    t[(n + 1) // 2:] = raw[1::2]
    previous = t[0] if n else 0
    for i in range(1, n):
        d = (t[i] - previous + 128 + 256) & 255
        previous = t[i]
        t[i] = d
    return bytes(t)


def run_length(data):
    """Runs of 3 to 128 equal bytes as (count - 1, byte); other bytes as (-count, bytes)."""
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([run - 1, data[i]])
            i += run
            continue
        start = i
        while i < len(data) and i - start < 127:
            if i + 2 < len(data) and data[i] == data[i + 1] == data[i + 2]:
                break
            i += 1
        out += struct.pack('b', -(i - start)) + data[start:i]
    return bytes(out)


def pack(compression, raw):
    if compression == 0:
        return raw
    packed = run_length(predicted(raw)) if compression == 1 else zlib.compress(predicted(raw), 9)
    return packed if len(packed) < len(raw) else raw  # stored as it is when packing does not help


def file_of(width, height, compression, chunks):
    """chunks: (first line, packed bytes) of every block, in order."""
    head = header(width, height, compression)
    at = len(head) + 8 * len(chunks)
    table = b''
    body = b''
    for y, data in chunks:
        table += struct.pack('<Q', at + len(body))
        body += struct.pack('<ii', y, len(data)) + data
    return head + table + body


def main():
    case, out = sys.argv[1], sys.argv[2]
    kind, name = case.split('-', 1)
    compression = COMPRESSION[name]
    if kind == 'wide':
        width, height = (20000000, 1) if name == 'zips' else (201326592, 3)
        data = file_of(width, height, compression, [(0, pack(compression, bytes(16)))])
    else:
        width, height = 37, 20
        lines = LINES[compression]
        chunks = []
        for y in range(0, height, lines):
            raw = b''.join(line(width, v) for v in range(y, min(y + lines, height)))
            if kind == 'short' and y == 0:
                raw = raw[:-16]
                data = pack(compression, raw) if compression else raw
            else:
                data = pack(compression, raw)
            chunks.append((y, data))
        data = file_of(width, height, compression, chunks)
    with open(out, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
