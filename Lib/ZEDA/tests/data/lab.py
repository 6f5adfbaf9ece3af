# CIE L*a*b* (D65) of 8-bit sRGB colours by the CIE formulas, and back: the colours as
# r g b bytes in a file. Prints L, a, b (each divided by 100) per colour, then the sRGB
# channels (0..1) that the Lab values give back.
import sys
import numpy as np

rgb = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, 3) / 255.0
lin = np.where(rgb > 0.04045, ((rgb + 0.055) / 1.055) ** 2.4, rgb / 12.92)
M = np.array([[0.4124564, 0.3575761, 0.1804375],
              [0.2126729, 0.7151522, 0.0721750],
              [0.0193339, 0.1191920, 0.9503041]])
white = np.array([0.95047, 1.0, 1.08883])
xyz = lin @ M.T / white
eps, kappa = (6 / 29) ** 3, 1 / (3 * (6 / 29) ** 2)
f = np.where(xyz > eps, np.cbrt(xyz), kappa * xyz + 4 / 29)
L = 1.16 * f[:, 1] - 0.16
a = 5 * (f[:, 0] - f[:, 1])
b = 2 * (f[:, 1] - f[:, 2])
fy = (L + 0.16) / 1.16
fxyz = np.stack([fy + a / 5, fy, fy - b / 2], axis=1)
back = np.where(fxyz ** 3 > eps, fxyz ** 3, (fxyz - 4 / 29) / kappa) * white
lin2 = back @ np.linalg.inv(M).T
enc = np.where(lin2 > 0.0031308, 1.055 * np.abs(lin2) ** (1 / 2.4) - 0.055, 12.92 * lin2)
out = np.concatenate([np.stack([L, a, b], axis=1).ravel(), enc.ravel()])
print(' '.join(repr(float(v)) for v in out))
