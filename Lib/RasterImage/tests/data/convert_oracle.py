# Expected results of every pixel format conversion, computed independently with Python
# doubles and numpy float32 rounding. argv: input file, output file, pixel count.
import struct
import sys

import numpy as np

FORMATS = [
    (0x10, 'bilevel', None), (0x20, 'bilevel', None),
    (0x31, 'grey', 'u8'), (0x32, 'grey', 'u16'), (0x34, 'grey', 'f32'), (0x38, 'grey', 'f64'),
    (0x51, 'rgb', 'u8'), (0x52, 'rgb', 'u16'), (0x61, 'argb', 'u8'), (0x62, 'argb', 'u16'),
    (0x64, 'argb', 'f32'), (0x68, 'argb', 'f64'), (0x71, 'rgba', 'u8'), (0x72, 'rgba', 'u16'),
]
SIZE = {'u8': 1, 'u16': 2, 'f32': 4, 'f64': 8}
CODE = {'u8': 'B', 'u16': 'H', 'f32': 'f', 'f64': 'd'}
CHANNELS = {'grey': 1, 'rgb': 3, 'argb': 4, 'rgba': 4}


def f32(x):
    return float(np.float32(x))


def full(t):
    return {'u8': 255, 'u16': 65535, 'f32': 1.0, 'f64': 1.0}[t]


def places(kind, order):
    if kind == 'rgb':
        return {'b': 0, 'g': 1, 'r': 2} if order else {'r': 0, 'g': 1, 'b': 2}
    if kind == 'argb':
        return {'b': 0, 'g': 1, 'r': 2, 'a': 3} if order else {'a': 0, 'r': 1, 'g': 2, 'b': 3}
    return {'a': 0, 'b': 1, 'g': 2, 'r': 3} if order else {'r': 0, 'g': 1, 'b': 2, 'a': 3}


def to_int(x, bits):
    if bits == 8:
        lo, hi, scale, top = 0.00196078431372549, 0.9980392156862745, 255.0, 255
    else:
        lo, hi, scale, top = 7.629510948348211e-06, 0.9999923704890517, 65535.0, 65535
    if not (x >= lo):
        return 0
    if x >= hi:
        return top
    return int(x * scale + 0.5)


def depth(v, s, d):
    if s == d:
        return v
    if s == 'u8':
        return {'u16': v * 257, 'f32': f32(v * 0.003921568859368563), 'f64': v * 0.00392156862745098}[d]
    if s == 'u16':
        if d == 'u8':
            return v >> 8
        return f32(v * 1.5259021893143654e-05) if d == 'f32' else v * 1.5259021896696422e-05
    if d == 'u8':
        return to_int(v, 8)
    if d == 'u16':
        return to_int(v, 16)
    return f32(v) if d == 'f32' else v


def grey(s, r, g, b, d, order):
    if s == 'u8':
        t = 32 * (3 * r + 4 * g + b)
        return {'u16': t + t // 256, 'u8': (t + t // 256) >> 8,
                'f32': f32(t * 1.5318628356908448e-05), 'f64': t * 1.5318627450980392e-05}[d]
    if s == 'u16':
        t = (8192 * (3 * r + 4 * g + b)) & 0xFFFFFFFF
        return {'u16': t >> 16, 'u8': t >> 24,
                'f32': f32(t * 2.3283419636754843e-10), 'f64': t * 2.3283419642175937e-10}[d]

    def wsum(wr, wg, wb):
        return (wg * g + wb * b) + wr * r if order else (wg * g + wr * r) + wb * b
    if d in ('f32', 'f64'):
        t = wsum(0.375, 0.5, 0.125)
        return f32(t) if d == 'f32' else t
    if d == 'u16':
        t, hi, top = wsum(24575.625, 32767.5, 8191.875), 65534.5, 65535
    else:
        t, hi, top = wsum(95.625, 127.5, 31.875), 254.5, 255
    if s == 'f32':
        t = f32(t)
    if not (t >= 0.5):
        return 0
    if t >= hi:
        return top
    return int(t + 0.5)


def decode(fmt, data, i, order):
    code, kind, t = fmt
    n = CHANNELS[kind]
    size = SIZE[t]
    vals = struct.unpack_from('<' + CODE[t] * n, data, i * n * size)
    if kind == 'grey':
        return {'v': vals[0]}
    p = places(kind, order)
    return {c: vals[k] for c, k in p.items()}


def encode(fmt, chans, order):
    code, kind, t = fmt
    n = CHANNELS[kind]
    if kind == 'grey':
        return struct.pack('<' + CODE[t], chans['v'])
    p = places(kind, order)
    vals = [0] * n
    for c, k in p.items():
        vals[k] = chans[c]
    return struct.pack('<' + CODE[t] * n, *vals)


def is_white(fmt, px, order):
    code, kind, t = fmt
    if kind == 'grey':
        v = px['v']
        return v >= 128 if t == 'u8' else v >= 32768 if t == 'u16' else v >= 0.5
    return grey(t, px['r'], px['g'], px['b'], 'u16', order) >= 32768


def convert(sf, df, src, so, do, n):
    scode, skind, st = sf
    dcode, dkind, dt = df
    if skind == 'bilevel' and dkind == 'bilevel':
        nb = (n + 7) // 8
        out = bytes(src[:nb])
        return bytes(x ^ 0xFF for x in out) if scode != dcode else out
    if dkind == 'bilevel':
        out = bytearray([0x5A] * ((n + 7) // 8))
        for i in range(n):
            white = is_white(sf, decode(sf, src, i, so), so)
            setbit = white if dcode == 0x10 else not white
            m = 0x80 >> (i & 7)
            out[i >> 3] = (out[i >> 3] | m) if setbit else (out[i >> 3] & ~m & 0xFF)
        return bytes(out)
    res = bytearray()
    for i in range(n):
        if skind == 'bilevel':
            bit = (src[i >> 3] >> (7 - (i & 7))) & 1
            white = bit == 1 if scode == 0x10 else bit == 0
            v = full(dt) if white else (0.0 if dt in ('f32', 'f64') else 0)
            chans = {'v': v} if dkind == 'grey' else {'r': v, 'g': v, 'b': v, 'a': full(dt)}
        else:
            px = decode(sf, src, i, so)
            if skind == 'grey' and dkind == 'grey':
                chans = {'v': depth(px['v'], st, dt)}
            elif skind == 'grey':
                v = depth(px['v'], st, dt)
                chans = {'r': v, 'g': v, 'b': v, 'a': full(dt)}
            elif dkind == 'grey':
                chans = {'v': grey(st, px['r'], px['g'], px['b'], dt, so)}
            else:
                chans = {c: depth(px[c], st, dt) for c in 'rgb'}
                chans['a'] = depth(px['a'], st, dt) if 'a' in px else full(dt)
        res += encode(df, chans, do)
    return bytes(res)


def main():
    data = open(sys.argv[1], 'rb').read()
    n = int(sys.argv[3])
    inputs, off = [], 0
    for f in FORMATS:
        size = (n + 7) // 8 if f[1] == 'bilevel' else n * CHANNELS[f[1]] * SIZE[f[2]]
        inputs.append(data[off:off + size])
        off += size
    out = bytearray()
    for si, sf in enumerate(FORMATS):
        for df in FORMATS:
            for so in (False, True):
                for do in (False, True):
                    out += convert(sf, df, inputs[si], so, do, n)
    open(sys.argv[2], 'wb').write(bytes(out))


main()
