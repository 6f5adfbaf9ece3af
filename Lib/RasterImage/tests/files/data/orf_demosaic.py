# Oracle of the ORF tone curve and demosaicing: 12-bit RGGB sensor samples through the tone
# curve, then the three interpolation passes, written with whole-array numpy operations and
# numpy's own reflecting padding.
# Usage: orf_demosaic.py width height samples.u16 out.u16   (little-endian u16 files)
import sys

import numpy as np

w, h = int(sys.argv[1]), int(sys.argv[2])
raw = np.fromfile(sys.argv[3], dtype="<u2").reshape(h, w).astype(np.int64) & 0xFFF
S = np.trunc(np.clip((16.0 * raw - 32.0) * 1.001, 0.0, 65535.0))
P = 6


def shifted(a):
    padded = np.pad(a, P, mode="reflect")
    return lambda dr, dc: padded[P + dr:P + dr + h, P + dc:P + dc + w]


def store(v):
    return np.trunc(np.clip(np.where(v > 0, v, 0.0), 0.0, 65535.0))


rows = np.arange(h)[:, None] % 2
cols = np.arange(w)[None, :] % 2
red = (rows == 0) & (cols == 0)
blue = (rows == 1) & (cols == 1)
green = ~(red | blue)
even_row = np.broadcast_to(rows == 0, (h, w))

s = shifted(S)
c = S
dR = s(0, 1) - (s(0, 2) + c) / 2
dL = s(0, -1) - (s(0, -2) + c) / 2
dD = s(1, 0) - (s(2, 0) + c) / 2
dU = s(-1, 0) - (s(-2, 0) + c) / 2
fR = s(0, 3) - (s(0, 6) + c) / 2
fL = s(0, -3) - (s(0, -6) + c) / 2
fD = s(3, 0) - (s(6, 0) + c) / 2
fU = s(-3, 0) - (s(-6, 0) + c) / 2
gH = np.abs(dL - dR) / 2 + 1
gV = np.abs(dU - dD) / 2 + 1
wR = 1 / (gH + np.abs(dL - fR) / 4)
wL = 1 / (gH + np.abs(dR - fL) / 4)
wD = 1 / (gV + np.abs(dU - fD) / 4)
wU = 1 / (gV + np.abs(dD - fU) / 4)
G = np.where(green, S, store(c + (wR * dR + wL * dL + wD * dD + wU * dU) / (wR + wL + wD + wU) + 0.5))
R = np.where(red, S, 0.0)
B = np.where(blue, S, 0.0)

g = shifted(G)
# Green sites, horizontal neighbours.
e0 = G - (s(0, 1) + s(0, -1)) / 2
dl = g(0, -1) - s(0, -1)
dr = g(0, 1) - s(0, 1)
gg = np.abs(dl - dr) / 2 + 1
eR = g(0, 2) - (s(0, 3) + s(0, 1)) / 2
eL = g(0, -2) - (s(0, -1) + s(0, -3)) / 2
wr = 1 / (gg + np.abs(e0 - eR) / 2)
wl = 1 / (gg + np.abs(e0 - eL) / 2)
horizontal = store(G - (wl * dl + wr * dr) / (wl + wr) + 0.5)
# Green sites, vertical neighbours.
e0 = G - (s(1, 0) + s(-1, 0)) / 2
du = g(-1, 0) - s(-1, 0)
dd = g(1, 0) - s(1, 0)
gg = np.abs(du - dd) / 2 + 1
eD = g(2, 0) - (s(3, 0) + s(1, 0)) / 2
eU = g(-2, 0) - (s(-1, 0) + s(-3, 0)) / 2
wd = 1 / (gg + np.abs(e0 - eD) / 2)
wu = 1 / (gg + np.abs(e0 - eU) / 2)
vertical = store(G - (wu * du + wd * dd) / (wu + wd) + 0.5)
R = np.where(green & even_row, horizontal, R)
B = np.where(green & ~even_row, horizontal, B)
B = np.where(green & even_row, vertical, B)
R = np.where(green & ~even_row, vertical, R)

# Red and blue sites: the other colour from the diagonals.
dUL = g(-1, -1) - s(-1, -1)
dUR = g(-1, 1) - s(-1, 1)
dDL = g(1, -1) - s(1, -1)
dDR = g(1, 1) - s(1, 1)
eM = G - (s(-1, -1) + s(1, 1)) / 2
eA = G - (s(-1, 1) + s(1, -1)) / 2
gM = np.abs(dUL - dDR) / 2 + 1
gA = np.abs(dUR - dDL) / 2 + 1
eUL = g(-2, -2) - (s(-3, -3) + s(-1, -1)) / 2
eDR = g(2, 2) - (s(3, 3) + s(1, 1)) / 2
eUR = g(-2, 2) - (s(-3, 3) + s(-1, 1)) / 2
eDL = g(2, -2) - (s(3, -3) + s(1, -1)) / 2
wUL = 1 / (gM + np.abs(eM - eUL) / 2)
wDR = 1 / (gM + np.abs(eM - eDR) / 2)
wUR = 1 / (gA + np.abs(eA - eUR) / 2)
wDL = 1 / (gA + np.abs(eA - eDL) / 2)
diagonal = store(G - (wUL * dUL + wUR * dUR + wDL * dDL + wDR * dDR) / (wUL + wUR + wDL + wDR) + 0.5)
B = np.where(red, diagonal, B)
R = np.where(blue, diagonal, R)

np.stack([R, G, B], axis=-1).astype("<u2").tofile(sys.argv[4])
