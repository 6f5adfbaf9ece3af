"""Where the colours of a coloured PLY cloud of the synthetic room land, in pixels of the
colouring's panorama: every point, those on grid lines and edges included.

usage: colour_offset.py CLOUD.ply SCENE.json CAMERA.json PIXEL_DEGREES [SAMPLES]
For every point (or SAMPLES of them drawn at random, seed 1) the colour the camera sees is
cast from the room's origin (the camera's centre) along the point's direction turned by a
trial offset, with the surfaces, their colours and grid lines of the camera description: the
offsets run from -4 to 4 pixels of PIXEL_DEGREES in steps of 1/4, along the tilt (the pan
held), then along the pan at the best tilt, then along the tilt again at the best pan. The offset whose cast colours differ least from
the cloud's (mean squared difference) is where the colours came from; a parabola through the
best step and its neighbours refines it. Prints one line of JSON: "pan" (columns; positive:
the colour came from a larger pan, to the right in the panorama), "tilt" (rows; positive: from
above), the mean squared difference at the best offsets ("error") and at none ("error_none"),
and the points used.
The head pans clockwise seen from above (pan 0 looks along +x, pan 90 along -y), as in the
camera description. Reads binary little-endian PLY with x, y, z and red, green, blue.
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


class Room:
    def __init__(self, scene, camera):
        colours = camera["colours"]
        self.palette = np.array([colours["floor"], colours["ceiling"]] + colours["walls"] + colours["boxes"], float)
        self.lo = np.array(scene["room"]["min"], float)
        self.hi = np.array(scene["room"]["max"], float)
        self.boxes = [(np.array(b["min"], float), np.array(b["max"], float)) for b in scene["boxes"]]
        grid = camera["grid"]
        self.spacing, self.half, self.shade = grid["spacing_mm"], grid["width_mm"] / 2, grid["shade"]

    def colour(self, d):
        """The colour seen from the origin along the unit directions d (n x 3)."""
        n = len(d)
        with np.errstate(divide="ignore", invalid="ignore"):
            t_axis = np.where(d > 0, self.hi / d, np.where(d < 0, self.lo / d, np.inf))
        axis = np.argmin(t_axis, 1)
        best = t_axis[np.arange(n), axis]
        positive = d[np.arange(n), axis] > 0
        surface = np.where(axis == 2, np.where(positive, 1, 0), 2 + 2 * axis + positive)
        for k, (blo, bhi) in enumerate(self.boxes):
            with np.errstate(divide="ignore", invalid="ignore"):
                t1, t2 = blo / d, bhi / d
            near = np.minimum(t1, t2)
            far = np.maximum(t1, t2)
            # An axis the ray runs parallel to: inside the slab for all t, or never.
            inside = (blo <= 0) & (0 <= bhi)
            near = np.where(d == 0, np.where(inside, -np.inf, np.inf), near)
            far = np.where(d == 0, np.where(inside, np.inf, -np.inf), far)
            near_axis = np.argmax(near, 1)
            t_near = near[np.arange(n), near_axis]
            hit = (t_near <= far.min(1)) & (t_near > 0) & (t_near < best)
            best = np.where(hit, t_near, best)
            axis = np.where(hit, near_axis, axis)
            surface = np.where(hit, 6 + k, surface)
        p = d * best[:, None]
        line = np.zeros(n, bool)
        for a in range(3):
            m = np.abs(p[:, a] - self.spacing * np.round(p[:, a] / self.spacing))
            line |= (axis != a) & (m < self.half)
        return self.palette[surface] * np.where(line, self.shade, 1.0)[:, None]


def direction(pan, tilt):
    """Unit directions of pans and tilts (degrees) in the room."""
    p, t = np.radians(pan), np.radians(tilt)
    return np.stack([np.cos(t) * np.cos(p), -np.cos(t) * np.sin(p), np.sin(t)], 1)


def best_offset(errors, steps):
    i = int(np.argmin(errors))
    if 0 < i < len(errors) - 1:
        a, b, c = errors[i - 1], errors[i], errors[i + 1]
        denominator = a - 2 * b + c
        if denominator > 0:
            return steps[i] + 0.5 * (a - c) / denominator * (steps[1] - steps[0]), b
    return steps[i], errors[i]


def main():
    xyz, rgb = read_ply(sys.argv[1])
    room = Room(json.load(open(sys.argv[2])), json.load(open(sys.argv[3])))
    pixel = float(sys.argv[4])
    samples = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    keep = np.linalg.norm(xyz, axis=1) > 0
    xyz, rgb = xyz[keep], rgb[keep]
    if samples and samples < len(xyz):
        pick = np.random.default_rng(1).choice(len(xyz), samples, replace=False)
        xyz, rgb = xyz[pick], rgb[pick]
    r = np.linalg.norm(xyz, axis=1)
    pan = np.degrees(-np.arctan2(xyz[:, 1], xyz[:, 0]))
    tilt = np.degrees(np.arcsin(np.clip(xyz[:, 2] / r, -1, 1)))
    steps = np.arange(-16, 17) / 4.0

    def search(fixed, along):
        errors = np.array([np.mean((room.colour(direction(*along(fixed, s * pixel))) - rgb) ** 2) for s in steps])
        return best_offset(errors, steps), errors[16]

    # Tilt first, then the pan at that tilt, then the tilt again at that pan.
    (dtilt, _), none = search(0.0, lambda f, o: (pan + f * pixel, tilt + o))
    (dpan, _), _ = search(dtilt, lambda f, o: (pan + o, tilt + f * pixel))
    (dtilt, error), _ = search(dpan, lambda f, o: (pan + f * pixel, tilt + o))
    print(json.dumps({"pan": float(dpan), "tilt": float(dtilt), "error": float(error), "error_none": float(none),
                      "points": int(len(xyz))}))

if __name__ == "__main__":
    main()
