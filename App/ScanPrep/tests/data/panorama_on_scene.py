"""How well an equirectangular panorama of the synthetic room shows the room.

usage: panorama_on_scene.py PANORAMA.ppm SCENE.json CAMERA.json
The panorama spans pans 0..360 (column X looks at pan 360 X / W) and tilts 90..-90 (row Y at
90 - 180 Y / H), seen from the room's origin; the head pans clockwise seen from above, so pan
p, tilt t looks along (cos t cos p, -cos t sin p, sin t). Every pixel's ray is cast into the
room (walls, floor, ceiling, boxes) and given the colour of the surface it meets, with the
grid lines of the camera description. Pixels whose neighbours 1 and 2 pixels away meet
one surface with one shade are compared with the panorama; every second row and column is
looked at.

Prints one line of JSON: the share of such pixels, the share of them within 8 levels in every
channel, and per surface the number of pixels and the median of the largest channel error.
Reads binary PPM (P6); independent of the programs that wrote the files.
"""
import json
import sys

import numpy as np


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=w * h * 3, offset=pos + 1)
    return pixels.reshape(h, w, 3).astype(np.float64)


def cast(scene, camera, d):
    """Surface index and expected colour along the unit directions d (n x 3)."""
    room = scene["room"]
    lo, hi = np.array(room["min"], float), np.array(room["max"], float)
    colours = camera["colours"]
    palette = [colours["floor"], colours["ceiling"]] + colours["walls"] + colours["boxes"]
    n = d.shape[0]
    best = np.full(n, np.inf)
    surface = np.zeros(n, int)
    axis = np.zeros(n, int)
    with np.errstate(divide="ignore", invalid="ignore"):
        for a in range(3):
            t = np.where(d[:, a] > 0, hi[a] / d[:, a], lo[a] / d[:, a])
            t = np.where(d[:, a] == 0, np.inf, t)
            nearer = t < best
            best = np.where(nearer, t, best)
            axis = np.where(nearer, a, axis)
            if a == 2:
                s = np.where(d[:, a] > 0, 1, 0)
            else:
                s = 2 + a * 2 + np.where(d[:, a] > 0, 1, 0)
            surface = np.where(nearer, s, surface)
        for k, box in enumerate(scene["boxes"]):
            blo, bhi = np.array(box["min"], float), np.array(box["max"], float)
            t1 = (blo[None, :]) / d
            t2 = (bhi[None, :]) / d
            tmin, tmax = np.minimum(t1, t2), np.maximum(t1, t2)
            near_axis = np.argmax(tmin, axis=1)
            tnear, tfar = tmin.max(axis=1), tmax.min(axis=1)
            hit = (tnear <= tfar) & (tnear > 0) & (tnear < best)
            best = np.where(hit, tnear, best)
            axis = np.where(hit, near_axis, axis)
            surface = np.where(hit, 6 + k, surface)
    p = d * best[:, None]
    grid = camera["grid"]
    spacing, half = grid["spacing_mm"], grid["width_mm"] / 2
    line = np.zeros(n, bool)
    for a in range(3):
        m = np.abs(p[:, a] - spacing * np.round(p[:, a] / spacing))
        line |= (axis != a) & (m < half)
    colour = np.array(palette, float)[surface] * np.where(line, grid["shade"], 1.0)[:, None]
    return surface * 2 + line, colour, surface


def main():
    panorama = read_ppm(sys.argv[1])
    with open(sys.argv[2]) as f:
        scene = json.load(f)
    with open(sys.argv[3]) as f:
        camera = json.load(f)
    h, w, _ = panorama.shape
    ys, xs = np.mgrid[0:h:2, 0:w:2]

    def directions(dx, dy):
        pan = np.radians(360.0 * (xs + dx) / w)
        tilt = np.radians(np.clip(90.0 - 180.0 * (ys + dy) / h, -90.0, 90.0))
        return np.stack([np.cos(tilt) * np.cos(pan), -np.cos(tilt) * np.sin(pan), np.sin(tilt)], -1).reshape(-1, 3)

    key, colour, surface = cast(scene, camera, directions(0, 0))
    stable = np.ones(key.shape, bool)
    for dx, dy in [(-1, 0), (1, 0), (0, -1), (0, 1), (-2, 0), (2, 0), (0, -2), (0, 2)]:
        stable &= cast(scene, camera, directions(dx, dy))[0] == key
    error = np.abs(panorama[0:h:2, 0:w:2].reshape(-1, 3) - colour).max(axis=1)
    surfaces = {}
    names = ["floor", "ceiling", "wall x-", "wall x+", "wall y-", "wall y+"] + [
        "box %d" % k for k in range(len(scene["boxes"]))]
    for s, name in enumerate(names):
        chosen = stable & (surface == s)
        if chosen.any():
            surfaces[name] = {"pixels": int(chosen.sum()), "median_error": float(np.median(error[chosen]))}
    print(json.dumps({"stable": float(stable.mean()), "within_8": float((error[stable] <= 8).mean()),
                      "surfaces": surfaces}))


if __name__ == "__main__":
    main()
