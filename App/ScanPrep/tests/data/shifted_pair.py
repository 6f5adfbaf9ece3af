"""A smooth random image and its np.roll by (dx, dy), for the shift search.

usage: shifted_pair.py width height dx dy seed image.f64 rolled.f64
"""
import sys

import numpy as np
from scipy import ndimage

width, height, dx, dy, seed = (int(v) for v in sys.argv[1:6])
rng = np.random.default_rng(seed)
# Smoother across rows than along them, as the vertical edges of a room are: the horizontal
# search runs before the vertical one on rows that the vertical shift has not yet matched.
image = ndimage.gaussian_filter(rng.standard_normal((height, width)), sigma=(12.0, 3.0), mode="wrap")
image.tofile(sys.argv[6])
np.roll(image, (dy, dx), axis=(0, 1)).tofile(sys.argv[7])
