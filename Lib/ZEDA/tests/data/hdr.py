# The HDR merge of an 8-bit photo series computed for every pixel at once from its
# description: lightness weights (bell over L*, the longest exposure alone in the dark, the
# shortest alone in the light), curve lookups of the quantised lightness and of two
# colour-shifted lightness values, minus log2 of the exposure time, and the weighted mean
# taken back through L*a*b* to sRGB and onto the log2 exposure range of the curve.
# Arguments: photos file (n x H x W x 3 bytes r g b), exposures file, curve file (256), n, W,
# H. Prints the r g b value of every pixel, row after row, then min, max and mean.
import sys
import numpy as np

n, W, H = (int(v) for v in sys.argv[4:7])
photos = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(n, H, W, 3) / 255.0
t = np.fromfile(sys.argv[2], dtype=np.float64)
curve = np.fromfile(sys.argv[3], dtype=np.float64)
white = np.array([0.95047, 1.0000001, 1.08883])
M = np.array([[0.4124564, 0.3575761, 0.1804375],
              [0.2126729, 0.7151522, 0.072175],
              [0.0193339, 0.119192, 0.9503041]])
Minv = np.array([[3.2404542, -1.5371385, -0.4985314],
                 [-0.969266, 1.8760108, 0.041556],
                 [0.0556434, -0.2040259, 1.0572252]])
f = lambda v: np.where(v > 0.008856, np.cbrt(v), 7.787 * v + 16 / 116)
finv = lambda u: np.where(u ** 3 > 0.008856, u ** 3, (u - 16 / 116) / 7.787)
q = lambda v: np.where(v < 0.5 / 255, 0, np.where(v >= 254.5 / 255, 255, np.trunc(255 * v + 0.5))).astype(int)

lin = np.where(photos > 0.04045, ((photos + 0.055) / 1.055) ** 2.4, photos / 12.92)
fxyz = f((lin @ M.T) / white)
L = 1.16 * fxyz[..., 1] - 0.16
A = 5 * (fxyz[..., 0] - fxyz[..., 1])
B = 2 * (fxyz[..., 1] - fxyz[..., 2])
tmin, tmax = t.min(), t.max()
bell = np.trunc(255 * 0.5 ** (((L - 0.5) / 0.1875) ** 2))
tt = t[:, None, None]
w = np.where(L < 0.02, np.where(tt == tmax, 255, 0), np.where(L > 0.98, np.where(tt == tmin, 255, 0), bell))
iL, iA, iB = q(L), q(L + A / 5), q(L - B / 2)
logt = np.log2(t)[:, None, None]
wsum = w.sum(axis=0)
s1 = ((curve[iL] - logt) * w).sum(axis=0)
s2 = ((curve[iA] - curve[iL]) * w).sum(axis=0)
s3 = ((curve[iL] - curve[iB]) * w).sum(axis=0)
nz = wsum > 0
s1, s2, s3 = (np.where(nz, s / np.where(nz, wsum, 1), 0.0) for s in (s1, s2, s3))
lo = (curve[0] - np.log2(t)).min()
hi = (curve[255] - np.log2(t)).max()
rng = hi - lo
fy = ((s1 - lo) / rng + 0.16) / 1.16
fx = fy + (s2 / rng) * 5 / 5
fz = fy - (s3 / rng) * 2 * 0.5
xyz = np.stack([finv(fx), finv(fy), finv(fz)], axis=-1) * white
c = xyz @ Minv.T
c = np.where(c > 0.0031308, 1.055 * np.abs(c) ** (1 / 2.4) - 0.055, 12.92 * c)
value = rng * c + lo
print(' '.join(repr(float(v)) for v in value.ravel()))
print(repr(float(value.min())), repr(float(value.max())), repr(float(value.mean())))
