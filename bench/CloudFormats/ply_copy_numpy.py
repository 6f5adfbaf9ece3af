"""Binary PLY to binary PLY as a numpy user would write it: the vertex records read from the
file at the body's offset as one structured array (numpy.fromfile) and written behind the
same header into a new file (tofile). Run as a whole process by the benchmark.

usage: ply_copy_numpy.py SOURCE TARGET
"""
import sys

import numpy as np

src, dst = sys.argv[1], sys.argv[2]
head = open(src, "rb").read(4096)
body = head.index(b"end_header") + len(b"end_header")
body = head.index(b"\n", body) + 1
lines = [l.split() for l in head[:body].splitlines() if l.startswith(b"property")]
types = {b"float": "<f4", b"int": "<i4"}
record = np.dtype([(l[-1].decode(), types[l[1]]) for l in lines])
points = np.fromfile(src, dtype=record, offset=body)
with open(dst, "wb") as f:
    f.write(head[:body])
    points.tofile(f)
