"""The moving-least-squares step of ScanPrep written with numpy: the same windows, plane,
narrow-window test, weighted grade-4 height fit and zero search along each point's ray,
vectorised over the points of a few columns at a time.

usage: mls_numpy.py POSITIONS COLUMNS ROWS OUT
POSITIONS: float64 x, y, z per point, column after column (NaN: no point). OUT receives the
moved points in the same form (NaN: the point stays). Prints the wall and CPU seconds of the
filtering itself (reading and writing the files left out) and the count of moved points.
"""
import sys
import time

import numpy as np


def mls(P):
    C, R, _ = P.shape
    line = np.array([1 / 16, 0.5, 1.0, 0.5, 1 / 16])
    kern = np.outer(line, line).ravel()  # window index dc * 5 + dr
    ex = np.array([i for j in range(4) for i in range(4 - j)])
    ey = np.array([j for j in range(4) for i in range(4 - j)])
    out = np.full_like(P, np.nan)
    dot = lambda a, b: (a * b).sum(-1)
    for c0 in range(2, C - 2, 8):
        c1 = min(c0 + 8, C - 2)
        win = np.stack([P[c0 - 2 + dc:c1 - 2 + dc, dr:R - 4 + dr]
                        for dc in range(5) for dr in range(5)], axis=2)
        cen = win[:, :, 12]
        L = np.linalg.norm(cen, axis=-1)
        u = cen / L[..., None]
        with np.errstate(invalid="ignore"):
            keep = np.abs(np.einsum("abkj,abj->abk", win, u) - L[..., None]) < 50
        n = keep.sum(-1)
        q = np.where(keep[..., None], win, 0.0)
        cent = q.sum(-2) / np.maximum(n, 1)[..., None]
        d = np.where(keep[..., None], win - cent[..., None, :], 0.0)
        S = np.einsum("abki,abkj->abij", d, d)
        # The window must spread across the ray more than its depths scatter about a plane.
        helper = np.where((np.abs(u[..., 0]) < 0.6)[..., None], [1.0, 0, 0], [0, 1.0, 0])
        e1 = np.cross(u, helper)
        e1 /= np.linalg.norm(e1, axis=-1)[..., None]
        e2 = np.cross(u, e1)
        f = lambda a, b: np.einsum("abi,abij,abj->ab", a, S, b)
        sss, sst, stt, ssd, std, sdd = f(e1, e1), f(e2, e1), f(e2, e2), f(e1, u), f(e2, u), f(u, u)
        det = sss * stt - sst * sst
        resid = np.maximum(sdd - (stt * ssd ** 2 - 2 * sst * ssd * std + sss * std ** 2)
                           / np.where(det > 0, det, 1.0), 0)
        ok = (n > 2) & (det > 0) & (0.5 * (sss + stt - np.hypot(sss - stt, 2 * sst)) > 2 * resid)
        normal = np.linalg.eigh(S)[1][..., :, 0]
        normal *= np.where(dot(normal, cent) < 0, -1.0, 1.0)[..., None]
        h = np.hypot(normal[..., 0], normal[..., 1])
        hs = np.where(h > 0, h, 1.0)
        a1 = np.where((h > 0)[..., None], np.stack([-normal[..., 1] / hs, normal[..., 0] / hs,
                                                    np.zeros_like(h)], -1), [0, 1.0, 0])
        a2 = np.cross(a1, normal)
        cosray = dot(normal, u)
        ok &= np.abs(cosray) >= 0.0872
        o = u * (dot(normal, cent) / np.where(ok, cosray, 1.0))[..., None]
        rel = np.where(keep[..., None], win - o[..., None, :], 0.0)
        x, y, z = dot(rel, a1[..., None, :]), dot(rel, a2[..., None, :]), dot(rel, normal[..., None, :])
        sw = np.sqrt(kern) * keep
        A = sw[..., None] * x[..., None] ** ex * y[..., None] ** ey
        scale = np.sqrt((A * A).sum(-2))
        scale[scale == 0] = 1.0
        A /= scale[..., None, :]
        At = A.swapaxes(-1, -2)
        coef = (np.linalg.pinv(At @ A) @ (At @ (sw * z)[..., None]))[..., 0] / scale
        s = np.zeros(coef.shape[:-1] + (7,))
        aa, bb = dot(u, a1), dot(u, a2)
        for k in range(10):
            s[..., ex[k] + ey[k]] += coef[..., k] * aa ** ex[k] * bb ** ey[k]
        s[..., 1] -= cosray
        poly = lambda t: sum(s[..., k] * t ** k for k in range(7))
        xs = np.linspace(-10.0, 10.0, 41)
        sign = np.signbit(poly(xs[:, None, None]))
        change = sign[1:] != sign[:-1]
        found = change.any(0)
        k = change.argmax(0)
        lo, hi = xs[k], xs[k + 1]
        flo = poly(lo)
        for _ in range(6):
            mid = 0.5 * (lo + hi)
            fm = poly(mid)
            same = np.signbit(fm) == np.signbit(flo)
            lo, flo, hi = np.where(same, mid, lo), np.where(same, fm, flo), np.where(same, hi, mid)
        moved = o + u * (0.5 * (lo + hi))[..., None]
        good = ok & found & (np.abs(dot(moved, u) - L) < 50)
        out[c0:c1, 2:R - 2] = np.where(good[..., None], moved, np.nan)
    return out


def main():
    columns, rows = int(sys.argv[2]), int(sys.argv[3])
    P = np.fromfile(sys.argv[1], dtype="<f8").reshape(columns, rows, 3)
    wall, cpu = time.perf_counter(), time.process_time()
    with np.errstate(invalid="ignore", divide="ignore"):
        out = mls(P)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    out.astype("<f8").tofile(sys.argv[4])
    print("wall=%.3f cpu=%.3f moved=%d" % (wall, cpu, int(np.isfinite(out[..., 0]).sum())))


if __name__ == "__main__":
    main()
