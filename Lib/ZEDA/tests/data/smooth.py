# Local polynomial smoothing from its description: around every point r a weighted least-
# squares polynomial with m coefficients (weights 0.5^((x_s - x_r)^2 / c1)), fitted by
# numpy.polyfit, then every value the blend of the fits' values at x_r with weights
# 0.5^((x_r - x_s)^2 / c2). Arguments: xs file, ys file, m, c1, c2. Prints the result.
import sys
import numpy as np

xs = np.fromfile(sys.argv[1], dtype=np.float64)
ys = np.fromfile(sys.argv[2], dtype=np.float64)
m = int(sys.argv[3])
c1, c2 = float(sys.argv[4]), float(sys.argv[5])
n = len(xs)
fits = []
for r in range(n):
    w = 0.5 ** ((xs - xs[r]) ** 2 / c1)
    # polyfit weighs the residuals themselves: the square roots give the weighted squares.
    fits.append(np.polyfit(xs, ys, m - 1, w=np.sqrt(w)))
vals = np.array([np.polyval(f, xs) for f in fits]).T  # vals[r, s] = p_s(x_r)
w = 0.5 ** ((xs[:, None] - xs[None, :]) ** 2 / c2)
out = (vals * w).sum(axis=1) / w.sum(axis=1)
print(' '.join(repr(float(v)) for v in out))
