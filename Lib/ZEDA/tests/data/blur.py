# Separable blur with the weights 0.5^(4k^2/r^2), k = -r..r, normalised, mirrored borders:
# first by scipy.ndimage.correlate1d along rows and then columns; then the same streamed in
# place from the top row down, where the rows mirrored at the bottom are read back after
# they were blurred. Arguments: map file (H x W doubles), W, H, r. Prints the scipy result,
# then the streamed one.
import sys
import numpy as np
from scipy import ndimage

W, H, r = (int(v) for v in sys.argv[2:5])
m = np.fromfile(sys.argv[1], dtype=np.float64).reshape(H, W)
k = np.arange(-r, r + 1)
w = 0.5 ** (4 * k * k / (r * r))
w /= w.sum()
plain = ndimage.correlate1d(ndimage.correlate1d(m, w, axis=1, mode='mirror'), w, axis=0, mode='mirror')

def mirror(i, n):
    if n == 1:
        return 0
    p = 2 * n - 2
    i = abs(i) % p
    return i if i < n else p - i

stream = m.copy()
hrow = lambda y: ndimage.correlate1d(stream[mirror(y, H)], w, mode='mirror')
ring = {y: hrow(y) for y in range(-r, r)}
for y in range(H):
    ring[y + r] = hrow(y + r)
    stream[y] = sum(w[j] * ring[y - r + j] for j in range(2 * r + 1))
print(' '.join(repr(float(v)) for v in np.concatenate([plain.ravel(), stream.ravel()])))
