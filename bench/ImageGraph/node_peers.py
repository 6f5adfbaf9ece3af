# The numpy / scipy side of the image node benchmark: the same jobs on images of the same
# size, best of `repeats` runs each, printed as "name milliseconds" lines; with a job name,
# only that job (the benchmark runs it in turns with its own, one run at a time).
#   node_peers.py <width> <height> <repeats> [lookup_rgb|histogram_grey|histogram_rgb|median5]
import sys
import time

import numpy as np
from scipy import ndimage

w, h, repeats = (int(v) for v in sys.argv[1:4])
rng = np.random.default_rng(1)
rgb = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
grey = rng.integers(0, 256, size=(h, w), dtype=np.uint8)
lut = rng.integers(0, 256, size=(3, 256), dtype=np.uint8)


def best(job):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def lookup():
    # One table per channel, in place as the node works.
    for c in range(3):
        rgb[:, :, c] = lut[c][rgb[:, :, c]]


def histogram_grey():
    np.bincount(grey.ravel(), minlength=256)


def histogram_rgb():
    p = rgb.reshape(-1, 3).astype(np.int32)
    r, g, b = p[:, 0], p[:, 1], p[:, 2]
    for channel in (r, g, b):
        np.bincount(channel, minlength=256)
    s = r + g + b
    np.bincount(s // 3 + (s % 3 == 2), minlength=256)
    k = np.sin(1.0471975511965976) ** 2
    sat = np.minimum(np.floor(np.sqrt((r - b) ** 2 * k + (g - (r + b) // 2) ** 2) + 0.5), 255).astype(np.int32)
    np.bincount(sat, minlength=256)


def median():
    ndimage.median_filter(grey, size=5, mode="mirror")


only = sys.argv[4] if len(sys.argv) > 4 else None
for name, job in (("lookup_rgb", lookup), ("histogram_grey", histogram_grey), ("histogram_rgb", histogram_rgb),
                  ("median5", median)):
    if only is None or name == only:
        print(name, "%.3f" % best(job), flush=True)
