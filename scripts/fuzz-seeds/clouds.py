#!/usr/bin/python3
"""Point clouds for the fuzz targets of the cloud formats, written with numpy from the file
layouts alone (none of the project's code): the text exchange formats as numpy's savetxt writes
them, the binary scan format, native files with and without their octree node block, and
larger files of every format (binary and text PLY too) that cross the readers' batch
boundaries.

usage: clouds.py ROOT
Writes into shared/Lib/PointCloud/<FORMAT>/tests/data/fuzz-seeds/CloudFormat_<FORMAT>Fuzz/.
"""
import io
import os
import struct
import sys

import numpy as np


def folder(root, fmt):
    path = os.path.join(root, "shared/Lib/PointCloud", fmt, "tests/data/fuzz-seeds", "CloudFormat_%sFuzz" % fmt)
    os.makedirs(path, exist_ok=True)
    return path


def write(path, name, data):
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def savetxt(array, fmt, delimiter=" ", newline="\n", header=None):
    out = io.BytesIO()
    if header is not None:
        np.savetxt(out, array, fmt=fmt, delimiter=delimiter, newline=newline, header=header, comments="")
    else:
        np.savetxt(out, array, fmt=fmt, delimiter=delimiter, newline=newline)
    return out.getvalue()


def scan(rng, columns, rows):
    """A small scan of a room corner: x, y, z in metres, column after column, the grid
    positions without an echo at 0, 0, 0; intensities 0..1 and colours 0..255."""
    az = np.radians(np.linspace(10.0, 80.0, columns))[:, None]
    el = np.radians(np.linspace(-30.0, 30.0, rows))[None, :]
    d = np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el) * np.ones_like(az)], axis=-1)
    with np.errstate(divide="ignore"):
        t = np.minimum(np.where(d[..., 0] > 0, 4.2 / d[..., 0], np.inf), np.where(d[..., 1] > 0, 3.1 / d[..., 1], np.inf))
        t = np.minimum(t, np.where(d[..., 2] > 0, 1.4 / d[..., 2], np.where(d[..., 2] < 0, -1.6 / d[..., 2], np.inf)))
    xyz = (d * (t + rng.normal(0.0, 0.002, t.shape))[..., None]).reshape(-1, 3)
    intensity = rng.uniform(0.05, 0.95, len(xyz))
    rgb = rng.integers(0, 256, (len(xyz), 3))
    lost = rng.random(len(xyz)) < 0.08
    xyz[lost] = 0.0
    return xyz, intensity, rgb, lost


def pts(root, rng):
    out = folder(root, "PTS")
    xyz, intensity, rgb, lost = scan(rng, 4, 3)
    keep = ~lost
    n = int(keep.sum())
    i12 = np.round(intensity * 4095 - 2048).astype(int)
    write(out, "xyz.pts", savetxt(xyz[keep], "%.6f", header=str(n)))
    write(out, "xyz-intensity.pts", savetxt(np.column_stack([xyz[keep], i12[keep]]), ["%.4f"] * 3 + ["%d"],
                                            header=str(n)))
    write(out, "xyz-intensity-rgb-crlf.pts",
          savetxt(np.column_stack([xyz[keep], i12[keep], rgb[keep]]), ["%.3f"] * 3 + ["%d"] * 4,
                  newline="\r\n", header=str(n)))
    write(out, "xyz-rgb-exponent.pts", savetxt(np.column_stack([xyz[keep], rgb[keep]]), ["%.5e"] * 3 + ["%d"] * 3,
                                               header=str(n)))


def asc(root, rng):
    out = folder(root, "ASC")
    xyz, intensity, rgb, lost = scan(rng, 3, 4)
    keep = ~lost
    i255 = np.round(intensity * 255).astype(int)
    write(out, "xyz.asc", savetxt(xyz[keep], "%.6f"))
    write(out, "xyz-intensity.asc", savetxt(np.column_stack([xyz[keep], i255[keep]]), ["%.4f"] * 3 + ["%d"]))
    write(out, "xyz-rgb-tabs.asc", savetxt(np.column_stack([xyz[keep], rgb[keep]]), ["%.4f"] * 3 + ["%d"] * 3,
                                           delimiter="\t"))
    write(out, "xyz-rgb-intensity-crlf.asc",
          savetxt(np.column_stack([xyz[keep], rgb[keep], i255[keep]]), ["%.3f"] * 3 + ["%d"] * 4, newline="\r\n"))


def ptx_header(columns, rows, position, transform):
    axes = np.eye(3)
    head = savetxt(np.array([[columns], [rows]]), "%d")
    head += savetxt(np.array([position]), "%.6f")
    head += savetxt(axes, "%.6f")
    head += savetxt(transform, "%.6f")
    return head


def ptx(root, rng):
    out = folder(root, "PTX")
    columns, rows = 4, 3
    xyz, intensity, rgb, lost = scan(rng, columns, rows)
    intensity[lost] = 0.5
    rgb[lost] = 0
    pose = np.eye(4)
    pose[3, :3] = [1.25, -0.5, 0.3]  # the row-vector form: translation in the last row
    write(out, "scan-xyzi.ptx", ptx_header(columns, rows, [1.25, -0.5, 0.3], pose) +
          savetxt(np.column_stack([xyz, intensity]), ["%.6f"] * 3 + ["%.4f"]))
    turned = np.array([[0.0, 1.0, 0.0, 0.0], [-1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]])
    write(out, "scan-xyzirgb-crlf.ptx", ptx_header(columns, rows, [0.0, 0.0, 0.0], turned).replace(b"\n", b"\r\n") +
          savetxt(np.column_stack([xyz, intensity, rgb]), ["%.5f"] * 3 + ["%.3f"] + ["%d"] * 3, newline="\r\n"))


def ptb(root, rng):
    out = folder(root, "PTB")
    for name, flags, columns, rows in (("grid-xyz.ptb", 0, 3, 2), ("grid-intensity.ptb", 1, 2, 3),
                                       ("grid-colour.ptb", 2, 4, 2), ("grid-intensity-colour.ptb", 3, 3, 3)):
        xyz, intensity, rgb, lost = scan(rng, columns, rows)
        values = [xyz]
        if flags & 1:
            values.append(intensity[:, None])
        if flags & 2:
            values.append(rgb / 255.0)
        records = np.column_stack(values).astype("<f4")
        matrix = np.eye(4, dtype="<f8")
        matrix[3, :3] = [0.5, 0.25, -1.0]
        data = b"PTB_1.0" + struct.pack("<III", flags, columns, rows) + matrix.tobytes() + records.tobytes()
        write(out, name, data)


# The native format's 76-byte point record: size, coordinate system, seven components (kind,
# value, denominator, present), deleted.
COMPONENT = [("kind", "u1"), ("value", "<f4"), ("denominator", "<i4"), ("present", "u1")]
RECORD = np.dtype([("size", "<u4"), ("system", "u1"), ("component", COMPONENT, 7), ("deleted", "u1")])
NODE = np.dtype([("flags", "u1"), ("payload", "V64")])
assert RECORD.itemsize == 76 and NODE.itemsize == 65


def tpc_records(xyz_mm, intensity):
    r = np.zeros(len(xyz_mm), RECORD)
    r["size"] = 76
    r["system"] = 0
    for k in range(3):
        r["component"]["value"][:, k] = xyz_mm[:, k]
        r["component"]["present"][:, k] = 1
    if intensity is not None:
        r["component"]["value"][:, 6] = intensity
        r["component"]["present"][:, 6] = 1
    return r


def leaf(indices):
    slots = np.full(16, -1, "<i4")
    slots[:len(indices)] = indices
    n = np.zeros(1, NODE)
    n["flags"] = 0x80
    n["payload"] = slots.tobytes()
    return n


def inner(children):
    n = np.zeros(1, NODE)
    n["flags"] = 0
    n["payload"] = np.array(children, "<u8").tobytes()
    return n


def tpc(root, rng):
    out = folder(root, "TPC")
    xyz, intensity, rgb, lost = scan(rng, 5, 4)
    xyz_mm = (xyz[~lost] * 1000.0).astype(np.float32)
    records = tpc_records(xyz_mm, intensity[~lost])

    def header(lines):
        return ("tpc\r\n" + "".join(line + "\r\n" for line in lines) + "end_header\r\n").encode()

    n = len(records)
    write(out, "plain.tpc", header(["points number %d" % n, "points invalid 0"]) + records.tobytes())
    write(out, "lf-lines.tpc", header(["points number %d" % n, "points invalid 0", "points grid 1 %d" % n,
                                       "points orientation 3", "points area 10.000 80.000 -30.000 30.000"])
          .replace(b"\r\n", b"\n") + records.tobytes())

    # An octree of one inner node over eight leaves: child i holds the points with x above the
    # centre when bit 2 of i is set, y with bit 1, z with bit 0; a cube of edge 16,384 mm.
    few = records[:60]
    centre = np.zeros(3)
    pos = np.stack([few["component"]["value"][:, k] for k in range(3)], axis=1)
    octant = (pos[:, 0] > centre[0]) * 4 + (pos[:, 1] > centre[1]) * 2 + (pos[:, 2] > centre[2]) * 1
    leaves = [np.flatnonzero(octant == i)[:16] for i in range(8)]
    chosen = np.concatenate(leaves)
    few = few[chosen]
    index, nodes = 0, [inner(list(range(1, 9)))]
    for i in range(8):
        nodes.append(leaf(np.arange(index, index + len(leaves[i]))))
        index += len(leaves[i])
    block = np.concatenate(nodes).tobytes()
    lines = ["points number %d" % len(few), "points invalid 0", "octree offset root 0", "octree offset free -1",
             "octree center 0.000 0.000 0.000", "octree length 16384.000"]
    write(out, "octree.tpc", header(lines) + few.tobytes() + block)
    # The smallest octree: one leaf as the root.
    lines = ["points number 5", "points invalid 1", "octree offset root 0", "octree offset free -1",
             "octree center 1024.000 512.000 0.000", "octree length 8192.000"]
    five = records[:5].copy()
    five["component"]["present"][4, :] = 0  # an invalid point, not in the octree
    write(out, "octree-one-leaf.tpc", header(lines) + five.tobytes() + leaf(np.arange(4)).tobytes())


def repeated(values, n):
    """The first n rows of `values` repeated: a file far larger than one round of them stays
    small in the repository, whose compression finds the repeats (a round must stay within its
    32 KB window)."""
    return np.concatenate([values] * (-(-n // len(values))))[:n]


def ply_header(fmt, n, properties):
    lines = ["ply", "format %s 1.0" % fmt, "comment written by numpy", "element vertex %d" % n]
    lines += ["property %s %s" % (t, name) for t, name in properties]
    return ("\n".join(lines + ["end_header"]) + "\n").encode()


def batches(root):
    """Clouds that cross the readers' batch boundaries: 13,797 records a read of the native
    format and of binary PLY, 4,096 of the scan format, and the 4,096 records appended one by
    one that the text formats' records wait in before they are stored. A small scan repeated
    (its own generator, so the files above keep their bytes)."""
    rng = np.random.default_rng(4096)
    xyz, intensity, rgb, lost = scan(rng, 20, 16)
    i255 = np.round(intensity * 255).astype(int)
    i12 = np.round(intensity * 4095 - 2048).astype(int)

    n = 13797 + 203
    xyz_mm = (xyz * 1000.0).astype(np.float32)
    records = repeated(tpc_records(xyz_mm, intensity), n)
    records["component"]["present"][:, :3] = repeated(~lost[:, None], n)  # lost ones are invalid
    invalid = int(repeated(lost, n).sum())
    head = "tpc\r\npoints number %d\r\npoints invalid %d\r\nend_header\r\n" % (n, invalid)
    write(folder(root, "TPC"), "batches-14000.tpc", head.encode() + records.tobytes())

    vertex = np.zeros(n, [("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    for k, axis in enumerate("xyz"):
        vertex[axis] = repeated(xyz[:, k].astype(np.float32), n)
    for k, colour in enumerate(("red", "green", "blue")):
        vertex[colour] = repeated(rgb[:, k].astype(np.uint8), n)
    props = [("float", "x"), ("float", "y"), ("float", "z"), ("uchar", "red"), ("uchar", "green"), ("uchar", "blue")]
    write(folder(root, "PLY"), "batches-binary-14000.ply", ply_header("binary_little_endian", n, props) + vertex.tobytes())
    m = 4096 + 104
    write(folder(root, "PLY"), "batches-ascii-4200.ply",
          ply_header("ascii", m, props[:3]) + savetxt(repeated(xyz, m), "%.4f"))

    columns, rows = 64, 65  # 4,160 records
    grid = repeated(np.column_stack([xyz, intensity, rgb / 255.0]), columns * rows).astype("<f4")
    matrix = np.eye(4, dtype="<f8")
    write(folder(root, "PTB"), "batches-grid-4160.ptb",
          b"PTB_1.0" + struct.pack("<III", 3, columns, rows) + matrix.tobytes() + grid.tobytes())
    values = repeated(np.column_stack([xyz, intensity, rgb]), columns * rows)
    write(folder(root, "PTX"), "batches-scan-4160.ptx", ptx_header(columns, rows, [0.0, 0.0, 0.0], np.eye(4)) +
          savetxt(values, ["%.4f"] * 3 + ["%.3f"] + ["%d"] * 3))

    keep = ~lost
    m = 4096 + 104
    write(folder(root, "ASC"), "batches-4200.asc",
          savetxt(repeated(np.column_stack([xyz[keep], rgb[keep], i255[keep]]), m), ["%.4f"] * 3 + ["%d"] * 4))
    write(folder(root, "PTS"), "batches-4200.pts",
          savetxt(repeated(np.column_stack([xyz[keep], i12[keep], rgb[keep]]), m), ["%.4f"] * 3 + ["%d"] * 4,
                  header=str(m)))


def main():
    root = sys.argv[1]
    rng = np.random.default_rng(76)
    pts(root, rng)
    asc(root, rng)
    ptx(root, rng)
    ptb(root, rng)
    tpc(root, rng)
    batches(root)


if __name__ == "__main__":
    main()
