"""How well the colours of a coloured PLY cloud match the surfaces of the synthetic room.

usage: colour_on_walls.py CLOUD.ply SCENE.json CAMERA.json
Every point is put on the surface it lies nearest to (the room's floor, ceiling and walls, the
boxes' faces) and given that surface's colour from the camera description, darkened on its
grid lines. Points within 30 mm of an edge of their surface, of a grid line or of another
surface are left out (there a camera pixel mixes two colours). Prints one line of JSON: the
share of points compared, the share of those whose largest channel error is at most 12 levels,
the median of that error, and per surface the number of points and its median error. Reads
binary little-endian PLY with x, y, z and red, green, blue; independent of the program that
wrote it.
"""
import json
import sys

import numpy as np

TYPES = {"uchar": "u1", "int": "<i4", "uint": "<u4", "float": "<f4", "double": "<f8", "uint8": "u1",
         "int32": "<i4", "float32": "<f4", "float64": "<f8", "short": "<i2", "ushort": "<u2"}


def read_ply(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n", data.index(b"end_header")) + 1
    props, count, in_vertex = [], 0, False
    for line in data[:end].decode("ascii").replace("\r", "").split("\n"):
        tok = line.split()
        if tok and tok[0] == "format" and tok[1] != "binary_little_endian":
            raise ValueError("binary little-endian PLY expected")
        if tok and tok[0] == "element":
            in_vertex = tok[1] == "vertex"
            count = int(tok[2]) if in_vertex else count
        elif tok and tok[0] == "property" and in_vertex:
            props.append((tok[2], TYPES[tok[1]]))
    v = np.frombuffer(data, dtype=np.dtype(props), count=count, offset=end)
    xyz = np.stack([v[n].astype(float) for n in "xyz"], 1)
    rgb = np.stack([v[n].astype(float) for n in ("red", "green", "blue")], 1)
    return xyz, rgb


def main():
    xyz, rgb = read_ply(sys.argv[1])
    scene = json.load(open(sys.argv[2]))
    camera = json.load(open(sys.argv[3]))
    colours = camera["colours"]
    palette = np.array([colours["floor"], colours["ceiling"]] + colours["walls"] + colours["boxes"], float)
    lo, hi = np.array(scene["room"]["min"], float), np.array(scene["room"]["max"], float)
    # Distance to every surface plane, limited to the surface's extent; the nearest one wins.
    candidates = []  # (distance, surface index, axis of its normal, distance to its border)
    for a in range(3):
        for side, bound in ((0, lo[a]), (1, hi[a])):
            s = side if a == 2 else 2 + 2 * a + side
            others = [b for b in range(3) if b != a]
            border = np.min([np.minimum(xyz[:, b] - lo[b], hi[b] - xyz[:, b]) for b in others], axis=0)
            candidates.append((np.abs(xyz[:, a] - bound), s, a, border))
    for k, box in enumerate(scene["boxes"]):
        blo, bhi = np.array(box["min"], float), np.array(box["max"], float)
        for a in range(3):
            for bound in (blo[a], bhi[a]):
                others = [b for b in range(3) if b != a]
                border = np.min([np.minimum(xyz[:, b] - blo[b], bhi[b] - xyz[:, b]) for b in others], axis=0)
                d = np.where(border >= 0, np.abs(xyz[:, a] - bound), np.inf)
                candidates.append((d, 6 + k, a, border))
    distance = np.stack([c[0] for c in candidates])
    order = np.argsort(distance, axis=0)
    best, second = order[0], order[1]
    n = np.arange(len(xyz))
    surface = np.array([c[1] for c in candidates])[best]
    axis = np.array([c[2] for c in candidates])[best]
    border = np.stack([c[3] for c in candidates])[best, n]
    gap = distance[second, n] - distance[best, n]
    grid = camera["grid"]
    spacing, half = grid["spacing_mm"], grid["width_mm"] / 2
    line = np.zeros(len(xyz), bool)
    near_line = np.zeros(len(xyz), bool)
    for a in range(3):
        m = np.abs(xyz[:, a] - spacing * np.round(xyz[:, a] / spacing))
        line |= (axis != a) & (m < half)
        near_line |= (axis != a) & (np.abs(m - half) < 30)
    expected = palette[surface] * np.where(line, grid["shade"], 1.0)[:, None]
    chosen = (border > 30) & (gap > 30) & ~near_line
    error = np.abs(rgb - expected).max(axis=1)
    names = ["floor", "ceiling", "wall x-", "wall x+", "wall y-", "wall y+"] + [
        "box %d" % k for k in range(len(scene["boxes"]))]
    surfaces = {}
    for s, name in enumerate(names):
        pick = chosen & (surface == s)
        if pick.any():
            surfaces[name] = {"points": int(pick.sum()), "median_error": float(np.median(error[pick]))}
    print(json.dumps({"compared": float(chosen.mean()), "within_12": float((error[chosen] <= 12).mean()),
                      "median": float(np.median(error[chosen])), "surfaces": surfaces}))


if __name__ == "__main__":
    main()
