# Expected results of the line filters and of the image low-pass, computed with numpy and
# scipy.ndimage.correlate1d(mode='mirror').
#   lowpass  in out kernel param factor      one 8-bit line
#   resample in out kernel param dst_count   one 8-bit line
#   image    in out kernel param fx fy width height   8-bit grey image, low-passed in place
# Several jobs may be given, separated by --.
import math
import sys

import numpy as np
from scipy.ndimage import correlate1d


def kernel(code, param):
    if code == 1:
        return 0.5, lambda x: 1.0
    if code == 2:
        return 1.0, lambda x: 1.0 - abs(x)
    if code in (5, 6, 7):
        a = {5: 2.0, 6: 3.0, 7: param}[code]
        return a, lambda x: float(np.sinc(x) * np.sinc(x / a))
    return 2.0, lambda x: math.exp(-4.0 * x * x / math.pi)


def taps(code, param, factor):
    r, w = kernel(code, param)
    t0, t1 = math.ceil(-r * factor), math.floor(r * factor)
    ws = np.array([w(k / factor) for k in range(t0, t1 + 1)])
    return t0, ws / ws.sum()


def round8(v):
    return np.where(v < 0.5, 0, np.where(v >= 254.5, 255, np.floor(v + 0.5))).astype(np.uint8)


def lowpass_line(line, code, param, factor, axis=-1):
    t0, w = taps(code, param, factor)
    # correlate1d puts weight k at offset k - len//2; shift the origin to the first tap.
    origin = -(len(w) // 2) - t0
    return correlate1d(line.astype(np.float64), w, axis=axis, mode='mirror', origin=origin)


def resample_line(line, code, param, dst):
    src = len(line)
    r, w = kernel(code, param)
    ratio = src / dst
    out = []
    for i in range(dst):
        c = i * ratio + (ratio - 1) / 2
        reach = r * ratio if dst < src else r
        js = [j for j in range(math.ceil(c - reach), math.floor(c + reach) + 1) if 0 <= j < src]
        ws = [w((j - c) / ratio) if dst < src else w(j - c) for j in js]
        v = sum(wj * float(line[j]) for wj, j in zip(ws, js)) / sum(ws)
        out.append(min(255, max(0, int(v + 0.5))))
    return np.array(out, dtype=np.uint8)


def job(argv):
    mode, src, dst = argv[0:3]
    code, param = int(argv[3]), float(argv[4])
    data = np.frombuffer(open(src, 'rb').read(), dtype=np.uint8)
    if mode == 'lowpass':
        out = round8(lowpass_line(data, code, param, float(argv[5])))
    elif mode == 'resample':
        out = resample_line(data, code, param, int(float(argv[5])))
    else:
        fx, fy, width, height = float(argv[5]), float(argv[6]), int(argv[7]), int(argv[8])
        img = data.reshape(height, width)
        rows = round8(lowpass_line(img, code, param, fx, axis=1)).astype(np.int64)
        t0, w = taps(code, param, fy)
        iw = (w * 65536.0).astype(np.int64)
        padded = np.pad(rows, ((-t0, len(w) - 1 + t0), (0, 0)), mode='reflect')
        acc = sum(iw[k] * padded[k:k + height] for k in range(len(w)))
        out = np.where(acc < 0, 0, np.where(acc > 0xFF0000, 255, (acc + 2048) >> 16)).astype(np.uint8)
    open(dst, 'wb').write(out.tobytes())


def main():
    group = []
    for a in sys.argv[1:] + ['--']:
        if a == '--':
            if group:
                job(group)
            group = []
        else:
            group.append(a)


main()
