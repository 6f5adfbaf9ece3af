"""The resampling as a numpy user would write it: fold the points, find their centre cells,
sum the points per centre cell with np.bincount (coverage and intensity), and spread those
sums with the Gaussian kernel by adding shifted copies of the two grids (the splat is the
convolution of the per-cell sums with the kernel; cells outside the image are dropped).

usage: splat_numpy.py points.f32 width height kernel
  points: N x 3 floats (azimuth, elevation in degrees, intensity)
prints: seconds=<splat time> peak_mb=<peak RSS> base_mb=<RSS before the splat> coverage=<sum>
        intensity=<sum>
"""
import resource
import sys
import time

import numpy as np

width, height, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
points = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 3).astype(np.float64)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

start = time.perf_counter()
az, el, value = points[:, 0].copy(), points[:, 1].copy(), points[:, 2]
over, under = el > 90.0, el < -90.0
el[over] = 180.0 - el[over]
el[under] = -180.0 - el[under]
az[over | under] += 180.0
az = np.mod(az, 360.0)
half, sigma = size // 2, size / 3.0
# Centre cells on a grid padded by half a kernel, so that centres just outside the image
# still reach into it.
column = np.trunc(az * (width / 360.0)).astype(np.int64) + half
row = height - np.trunc((el + 90.0) * (height / 180.0)).astype(np.int64) + half
pw, ph = width + 2 * half, height + 2 * half
inside = (row >= 0) & (row < ph) & (column >= 0) & (column < pw)
cell = row[inside] * pw + column[inside]
counts = np.bincount(cell, minlength=pw * ph).astype(np.float64).reshape(ph, pw)
sums = np.bincount(cell, weights=value[inside], minlength=pw * ph).reshape(ph, pw)
coverage = np.zeros((height, width))
intensity = np.zeros((height, width))
for i in range(-half, half + 1):
    for k in range(-half, half + 1):
        weight = np.exp(-(i * i + k * k) / (2.0 * sigma * sigma))
        # Output cell (r, c) takes the centre (r - i, c - k): rows half - i .. of the padded grid.
        window = (slice(half - i, half - i + height), slice(half - k, half - k + width))
        coverage += weight * counts[window]
        intensity += weight * sums[window]
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(f"seconds={seconds:.3f} peak_mb={peak:.1f} base_mb={base:.1f} coverage={coverage.sum():.6f} "
      f"intensity={intensity.sum():.6f}")
