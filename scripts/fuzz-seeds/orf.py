#!/usr/bin/python3
"""Small raw camera files of the kind the ORF reader takes, written from the file layout alone
(numpy and the standard library, none of the project's code): a TIFF-like header with the
magic 0x4F52, a directory with the sensor's size, 16 bits per pixel, one strip of 12-bit samples
compressed as the camera does (a unary high part, low bits, a sign and a prediction from the
samples two columns left and two rows up), and an Exif directory with exposure time, f-number
and ISO speed.

usage: orf.py FOLDER
Prints, per file, the largest 12-bit sample of each colour (red, green, blue of the RGGB
pattern), which the reader prints after decoding.
"""
import os
import struct
import sys

import numpy as np


class Bits:
    """Bits written most significant first, as the reader's bit buffer takes them."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, n):
        for k in range(n - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> k) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.count = 0

    def bytes(self):
        if self.count:
            self.put(0, 8 - self.count)
        return bytes(self.out) + bytes(8)  # the reader may look a few bytes ahead


def predict(s, row, col):
    """The prediction of a sample from the decoded ones of the same colour."""
    if row < 2 and col < 2:
        return 0
    if row < 2:
        return s[row, col - 2]
    if col < 2:
        return s[row - 2, col]
    w, n, nw = s[row, col - 2], s[row - 2, col], s[row - 2, col - 2]
    if (w < nw < n) or (n < nw < w):
        if abs(w - nw) <= 32 and abs(n - nw) <= 32:
            return (w + n) >> 1
        return w + n - nw
    return w if abs(w - nw) > abs(n - nw) else n


def compress(samples):
    """The strip's bit stream for the 12-bit samples (rows x columns)."""
    rows, cols = samples.shape
    s = samples.astype(np.int64)
    bits = Bits()
    for row in range(rows):
        carry = [[0, 0, 0], [0, 0, 0]]  # carry0, carry1, carry2 for even and odd columns
        for col in range(cols):
            c = carry[col & 1]
            i = 2 if c[2] < 3 else 0
            nbits = 2 + i
            while (c[0] & 0xFFFF) >> (nbits + i):
                nbits += 1
            residual = int(s[row, col]) - int(predict(s, row, col))
            low = residual & 3
            diff = residual >> 2
            m = diff - c[1]
            sign = -1 if m < 0 else 0
            carry0 = m ^ sign  # >= 0
            high = carry0 >> nbits
            assert high < (1 << (15 - nbits)), "sample too far from its prediction"
            bits.put((4 if sign else 0) | low, 3)
            if high < 12:
                bits.put(1, high + 1)  # high zero bits, then a one
            else:
                bits.put(0, 12)
                bits.put(high << 1, 16 - nbits)
            bits.put(carry0 & ((1 << nbits) - 1), nbits)
            c[0] = carry0
            d = (carry0 ^ sign) + c[1]
            assert d == diff
            c[1] = (d * 3 + c[1]) >> 5
            c[2] = 0 if carry0 > 16 else c[2] + 1
    return bits.bytes()


def directory(order, entries, at):
    """A directory at offset `at`: its bytes and the bytes of its out-of-place values, which
    follow it. Entries: (tag, type, values); types 3 SHORT, 4 LONG, 5 RATIONAL (pairs)."""
    size = {3: 2, 4: 4, 5: 8}
    fmt = {3: "H", 4: "I"}
    head = struct.pack(order + "H", len(entries))
    extra = b""
    extra_at = at + 2 + 12 * len(entries) + 4
    for tag, kind, values in entries:
        count = len(values) // 2 if kind == 5 else len(values)
        if kind == 5:
            data = struct.pack(order + "%dI" % len(values), *values)
        else:
            data = struct.pack(order + "%d%s" % (len(values), fmt[kind]), *values)
        if len(data) <= 4 and kind != 5:
            field = data.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", extra_at + len(extra))
            extra += data
        head += struct.pack(order + "HHI", tag, kind, count) + field
    return head + struct.pack(order + "I", 0) + extra


def orf(samples, big=False, exif=True, strips=1, data_first=False, iso=200):
    rows, cols = samples.shape
    order = ">" if big else "<"
    stream = bytes(7) + compress(samples)  # the reader starts 7 bytes into the strip
    header_size = 8

    def build(data_at):
        offsets = [data_at] + [data_at + len(stream)] * (strips - 1)
        counts = [len(stream)] + [0] * (strips - 1)
        main = [(256, 4, [cols]), (257, 4, [rows]), (258, 3, [16]), (259, 3, [1]), (262, 3, [32803]),
                (273, 4, offsets), (277, 3, [1]), (279, 4, counts), (282, 5, [72, 1]), (283, 5, [72, 1]),
                (284, 3, [1])]
        if exif:
            main.append((34665, 4, [0]))
        main.sort()
        return main

    # Lay out: header, [data], directory, Exif directory, [data].
    ifd_at = header_size + (len(stream) if data_first else 0)
    main = build(0)
    first = directory(order, main, ifd_at)
    exif_at = ifd_at + len(first)
    sub = directory(order, [(33434, 5, [1, 125]), (33437, 5, [56, 10]), (34855, 3, [iso])], exif_at)
    data_at = header_size if data_first else exif_at + (len(sub) if exif else 0)
    main = [(t, k, [exif_at] if t == 34665 else v) for t, k, v in build(data_at)]
    first = directory(order, main, ifd_at)
    body = first + (sub if exif else b"")
    magic = (b"MM" + struct.pack(">H", 0x4F52)) if big else (b"II" + struct.pack("<H", 0x4F52))
    head = magic + struct.pack(order + "I", ifd_at)
    return head + stream + body if data_first else head + body + stream


def scene(rng, rows, cols):
    """12-bit sensor samples of a soft gradient with an edge, RGGB, with a little noise."""
    y, x = np.mgrid[0:rows, 0:cols]
    base = 600 + 180 * x + 90 * y + np.where(x > cols // 2, 700, 0)
    gain = np.where((y % 2 == 0) & (x % 2 == 0), 1.3, np.where((y % 2 == 1) & (x % 2 == 1), 0.7, 1.0))
    return np.clip(base * gain + rng.normal(0, 20, (rows, cols)), 0, 4095).astype(np.int64)


def maxima(samples):
    red = samples[0::2, 0::2].max()
    blue = samples[1::2, 1::2].max()
    green = max(samples[0::2, 1::2].max(), samples[1::2, 0::2].max())
    return int(red), int(green), int(blue)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(1134)
    files = {
        "little-exif.orf": (scene(rng, 6, 12), dict()),
        "big-no-exif.orf": (scene(rng, 5, 8), dict(big=True, exif=False)),
        "data-first.orf": (scene(rng, 4, 6), dict(data_first=True, iso=1600)),
        "two-strips.orf": (scene(rng, 4, 4), dict(strips=2)),
    }
    flat = np.full((4, 10), 3000, np.int64)
    flat[:, 7:] = 4095
    files["flat-bright.orf"] = (flat, dict(big=True))
    for name, (samples, options) in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(orf(samples, **options))
        print("%s | R:%d | G:%d | B:%d |" % ((name,) + maxima(samples)))


if __name__ == "__main__":
    main()
