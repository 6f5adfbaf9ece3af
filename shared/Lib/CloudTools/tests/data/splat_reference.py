"""Reference splat of points into equiangular layers, written with numpy from the description
of the resampling: fold, cell, Gaussian kernel of the given size, sums by np.bincount.

usage: splat_reference.py points.f64 params.f64 out.f64
  points: N x 7 doubles (azimuth, elevation, range in degrees and mm, intensity, red, green,
  blue); params: width, height, azimuth begin, end, elevation begin, end, kernel size, mask.
  out: 6 x height x width doubles (layers not in the mask are zero).
"""
import sys

import numpy as np

points = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 7)
width, height, a0, a1, e0, e1, size, mask = np.fromfile(sys.argv[2], dtype=np.float64)
width, height, size, mask = int(width), int(height), int(size), int(mask) | 1

az = points[:, 0].copy()
el = points[:, 1].copy()
over = el > 90.0
under = el < -90.0
el[over] = 180.0 - el[over]
el[under] = -180.0 - el[under]
az[over | under] += 180.0
az = np.mod(az, 360.0)

column = np.trunc((az - a0) * (width / (a1 - a0))).astype(np.int64)
ry = np.trunc((el - e0) * (height / (e1 - e0))).astype(np.int64)
values = [np.ones(len(points)), points[:, 2], points[:, 3], points[:, 4], points[:, 5], points[:, 6]]

half = size // 2
sigma = size / 3.0
layers = np.zeros((6, height * width))
for r in range(size):
    for k in range(-half, half + 1):
        weight = np.exp(-((r - half) ** 2 + k ** 2) / (2.0 * sigma * sigma))
        row = height - ry - half + r
        col = column + k
        inside = (row >= 0) & (row < height) & (col >= 0) & (col < width)
        cell = row[inside] * width + col[inside]
        for j in range(6):
            if mask & (1 << j):
                layers[j] += np.bincount(cell, weights=weight * values[j][inside], minlength=height * width)
layers.tofile(sys.argv[3])
