# Cubic Hermite interpolation of a table by scipy, with the knot slopes the secant at both
# ends and the central difference inside. Arguments: xs file, ys file, queries file. Prints
# the values at the queries.
import sys
import numpy as np
from scipy.interpolate import CubicHermiteSpline

xs = np.fromfile(sys.argv[1], dtype=np.float64)
ys = np.fromfile(sys.argv[2], dtype=np.float64)
qs = np.fromfile(sys.argv[3], dtype=np.float64)
d = np.empty_like(xs)
d[0] = (ys[1] - ys[0]) / (xs[1] - xs[0])
d[-1] = (ys[-1] - ys[-2]) / (xs[-1] - xs[-2])
d[1:-1] = (ys[2:] - ys[:-2]) / (xs[2:] - xs[:-2])
print(' '.join(repr(float(v)) for v in CubicHermiteSpline(xs, ys, d)(qs)))
