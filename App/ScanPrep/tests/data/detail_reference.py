"""The detail filter written with scipy: weighted sums over a 21 x 21 window of weights
0.5^((0.3 u)^2 + (0.3 v)^2), mirrored about the edge pixels (scipy's mode 'mirror'), over the
pixels whose mask is above 0; the result |I - T / S|, T where S is 0, and 0 where the mask is
not above 0.

usage: detail_reference.py width height image.f64 mask.f64|none out.f64
"""
import sys

import numpy as np
from scipy import ndimage

width, height = int(sys.argv[1]), int(sys.argv[2])
image = np.fromfile(sys.argv[3], dtype=np.float64).reshape(height, width)
masked = sys.argv[4] != "none"
if masked:
    usable = (np.fromfile(sys.argv[4], dtype=np.float64).reshape(height, width) > 0).astype(np.float64)
else:
    usable = np.ones_like(image)
u = np.arange(-10, 11)
weights = 0.5 ** ((0.3 * u[:, None]) ** 2 + (0.3 * u[None, :]) ** 2)
t = ndimage.correlate(image * usable, weights, mode="mirror")
s = ndimage.correlate(usable, weights, mode="mirror")
out = np.where(s > 0, np.abs(image - t / np.where(s > 0, s, 1)), t)
if masked:
    out[usable == 0] = 0
out.tofile(sys.argv[5])
