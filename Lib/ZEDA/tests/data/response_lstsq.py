# The least-squares response curve built from its description and solved by numpy:
# unknowns g(0..L-1) and one log2 irradiance per sample; hat-weighted data rows, the anchor
# row g(anchor) = 1 * g, hat-weighted second differences times the smoothness, two zero rows
# (L = 256 only); minimum-norm least squares (numpy.linalg.lstsq, SVD).
# Arguments: samples file (N x P doubles, sample after sample), exposures file, P, N, L,
# anchor, smoothness. Prints g(0..L-1).
import sys
import numpy as np

samples_file, exposures_file = sys.argv[1], sys.argv[2]
P, N, L, anchor = (int(v) for v in sys.argv[3:7])
lam = float(sys.argv[7])
z = np.fromfile(samples_file, dtype=np.float64).reshape(N, P)
t = np.fromfile(exposures_file, dtype=np.float64)
z = np.clip(np.trunc(z), 0, L - 1).astype(int)
hat = lambda v: np.minimum(v, L - 1 - v).astype(float)
rows = P * N + 1 + (L - 2) + (2 if L == 256 else 0)
A = np.zeros((rows, L + N))
b = np.zeros(rows)
k = 0
for i in range(N):
    for j in range(P):
        w = hat(z[i, j])
        A[k, z[i, j]] = w
        A[k, L + i] = -w
        b[k] = w * np.log2(t[j])
        k += 1
A[k, anchor] = 1.0
k += 1
for n in range(1, L - 1):
    h = lam * hat(n)
    A[k, n - 1], A[k, n], A[k, n + 1] = h, -2 * h, h
    k += 1
x = np.linalg.lstsq(A, b, rcond=None)[0]
print(' '.join(repr(float(v)) for v in x[:L]))
