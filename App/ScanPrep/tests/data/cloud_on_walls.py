"""Distances of the points of a PLY cloud to the surfaces of a synthetic scene.

usage: cloud_on_walls.py CLOUD.ply SCENE.json
Prints one line of JSON: vertex count, the fraction of points within 3, 6, 12 and 25 mm of
a surface (the room's walls, floor and ceiling, the boxes' faces), the median and the 99th
percentile distance, and the largest one. Reads ASCII and binary little-endian PLY with
scalar vertex properties; the reader is independent of the program that wrote the file.
"""
import json
import sys

import numpy as np

TYPES = {"char": "i1", "uchar": "u1", "short": "<i2", "ushort": "<u2", "int": "<i4",
         "uint": "<u4", "float": "<f4", "double": "<f8", "int8": "i1", "uint8": "u1",
         "int16": "<i2", "uint16": "<u2", "int32": "<i4", "uint32": "<u4",
         "float32": "<f4", "float64": "<f8"}


def read_ply(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header")
    end = data.index(b"\n", end) + 1
    header = data[:end].decode("ascii").replace("\r", "").split("\n")
    if header[0] != "ply":
        raise ValueError("not a PLY file")
    fmt, count, props, in_vertex = None, 0, [], False
    for line in header[1:]:
        tok = line.split()
        if not tok:
            continue
        if tok[0] == "format":
            fmt = tok[1]
        elif tok[0] == "element":
            in_vertex = tok[1] == "vertex"
            if in_vertex:
                count = int(tok[2])
        elif tok[0] == "property" and in_vertex:
            props.append((tok[2], TYPES[tok[1]]))
    if fmt == "ascii":
        rows = data[end:].decode("ascii").split("\n")[:count]
        values = np.array([[float(v) for v in r.split()[:len(props)]] for r in rows])
        names = [p[0] for p in props]
        return count, values[:, [names.index(n) for n in "xyz"]]
    if fmt != "binary_little_endian":
        raise ValueError("unsupported format " + str(fmt))
    dtype = np.dtype(props)
    vertices = np.frombuffer(data, dtype=dtype, count=count, offset=end)
    return count, np.stack([vertices[n].astype(np.float64) for n in "xyz"], axis=1)


def box_surface_distance(p, lo, hi):
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    outside = np.linalg.norm(np.maximum(np.maximum(lo - p, p - hi), 0.0), axis=1)
    inside = np.min(np.minimum(p - lo, hi - p), axis=1)
    return np.where(inside > 0.0, inside, outside)


def main():
    count, points = read_ply(sys.argv[1])
    with open(sys.argv[2]) as f:
        scene = json.load(f)
    d = box_surface_distance(points, scene["room"]["min"], scene["room"]["max"])
    for box in scene["boxes"]:
        d = np.minimum(d, box_surface_distance(points, box["min"], box["max"]))
    result = {"vertices": count, "points": int(len(points))}
    for tol in (3, 6, 12, 25):
        result["within_%d" % tol] = float(np.mean(d <= tol)) if len(d) else 0.0
    result["median"] = float(np.median(d)) if len(d) else 0.0
    result["p99"] = float(np.percentile(d, 99)) if len(d) else 0.0
    result["max"] = float(np.max(d)) if len(d) else 0.0
    print(json.dumps(result))


if __name__ == "__main__":
    main()
