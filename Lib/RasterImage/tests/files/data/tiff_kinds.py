#!/usr/bin/python3
"""TIFF files of many kinds and the pixels each must read as.

    tiff_kinds.py <folder>

Writes <folder>/<name>.tif for every kind of the table below (photometric interpretation x
bits x compression x extra samples x layout), made by ImageMagick, tiffcp or written here
sample by sample, and <folder>/<name>.expected with the pixel block the image library must
hold for it (the colour model's bytes, channels r, g, b (a) for integer models and a, r, g, b
for floating-point ones, samples little-endian). The expected pixels come from the samples
the file was made from, or from ImageMagick's own decoding of the file where a colour
conversion is involved. <folder>/manifest.txt lists one kind a line:

    name model width height tolerance

model 0 means the file must be refused; tolerance is in units of the model's samples.
"""
import os
import struct
import subprocess
import sys

import numpy as np

W, H = 13, 7
CONVERT = "/usr/bin/convert"
TIFFCP = "/usr/bin/tiffcp"


def run(*argv, stdin=None, check=True):
    return subprocess.run(argv, check=check, capture_output=True, input=stdin).stdout


def pattern(channels, maxval, seed):
    """A pattern with the extremes, a ramp and noise; channel 'alpha' (last) includes 0."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, maxval + 1, size=(H, W, channels), dtype=np.int64)
    a[0, 0, :] = 0
    a[0, 1, :] = maxval
    a[1, :, 0] = np.linspace(0, maxval, W).astype(np.int64)
    return a


# ---- TIFF written sample by sample ------------------------------------------------------------

def write_tiff(path, samples, bits, photometric, extra=None, sample_format=1, more=None, big=False):
    """An uncompressed one-strip TIFF of `samples` (H x W x n, already in the file's values)."""
    order = ">" if big else "<"
    h, w, n = samples.shape
    if bits < 8:  # packed from the most significant bit, each row to a whole byte
        per = 8 // bits
        rows = []
        for row in samples.reshape(h, w * n):
            row = np.concatenate([row, np.zeros((-len(row)) % per, dtype=row.dtype)]).reshape(-1, per)
            rows.append(sum(row[:, i] << (8 - bits * (i + 1)) for i in range(per)).astype("u1").tobytes())
        data = b"".join(rows)
    else:
        if sample_format == 3:
            dtype = {16: "f2", 32: "f4", 64: "f8"}[bits]
        else:
            dtype = {8: "u1", 16: "u2", 32: "u4"}[bits]
            if sample_format == 2:
                dtype = dtype.replace("u", "i")
        data = samples.astype(order + dtype).tobytes()
    entries = {
        256: (4, [w]), 257: (4, [h]), 258: (3, [bits] * n), 259: (3, [1]), 262: (3, [photometric]),
        273: (4, [0]), 277: (3, [n]), 278: (4, [h]), 279: (4, [len(data)]), 284: (3, [1]),
        339: (3, [sample_format] * n),
    }
    if extra is not None:
        entries[338] = (3, [extra])
    for tag, value in (more or {}).items():
        entries[tag] = value
    # Layout: header, pixel data, values that do not fit, directory.
    out = bytearray((b"MM" if big else b"II") + struct.pack(order + "HI", 42, 0))
    pixel_at = len(out)
    out += data
    if len(out) % 2:
        out += b"\0"
    blobs = {}
    for tag, (typ, values) in sorted(entries.items()):
        size = {3: 2, 4: 4}[typ] * len(values)
        if size > 4:
            blobs[tag] = len(out)
            out += struct.pack(order + ("H" if typ == 3 else "I") * len(values), *values)
            if len(out) % 2:
                out += b"\0"
    entries[273] = (4, [pixel_at])
    directory = len(out)
    out += struct.pack(order + "H", len(entries))
    for tag, (typ, values) in sorted(entries.items()):
        size = {3: 2, 4: 4}[typ] * len(values)
        if size > 4:
            field = struct.pack(order + "I", blobs[tag])
        else:
            field = struct.pack(order + ("H" if typ == 3 else "I") * len(values), *values).ljust(4, b"\0")
        out += struct.pack(order + "HHI", tag, typ, len(values)) + field
    out += struct.pack(order + "I", 0)
    out[4:8] = struct.pack(order + "I", directory)
    with open(path, "wb") as f:
        f.write(out)


# ---- expected pixel blocks ----------------------------------------------------------------------

def block(channels, dtype):
    """Bytes of a pixel block from H x W x n channels already in the model's order."""
    return np.ascontiguousarray(channels).astype("<" + dtype).tobytes()


def integer_rgba(rgb, alpha=None):
    return rgb if alpha is None else np.concatenate([rgb, alpha[..., None]], axis=2)


def float_argb(rgb, alpha=None):
    a = np.ones(rgb.shape[:2]) if alpha is None else alpha
    return np.concatenate([a[..., None], rgb], axis=2)


def magick_rgb(path, alpha=False, depth=16):
    """ImageMagick's decoding of a file as 16-bit r, g, b (a)."""
    raw = run(CONVERT, path, "-depth", str(depth), ("rgba:-" if alpha else "rgb:-"))
    n = 4 if alpha else 3
    return np.frombuffer(raw, dtype="<u2" if depth == 16 else "u1").reshape(H, W, n).astype(np.int64)


def magick_float(path, alpha=False):
    raw = run(CONVERT, path, "-define", "quantum:format=floating-point", "-depth", "32",
              ("rgba:-" if alpha else "rgb:-"))
    n = 4 if alpha else 3
    return np.frombuffer(raw, dtype="<f4").reshape(H, W, n).astype(np.float64)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    manifest = []

    def add(name, model, expected, tolerance=0):
        with open(os.path.join(folder, name + ".expected"), "wb") as f:
            f.write(expected)
        manifest.append(f"{name} {model} {W} {H} {tolerance}")

    def refuse(name):
        manifest.append(f"{name} 0 {W} {H} 0")

    def path(name):
        return os.path.join(folder, name + ".tif")

    def tiffcp(source, name, *options):
        run(TIFFCP, *options, path(source), path(name))

    # Grey, RGB and RGBA of 8 and 16 bits, written here; then compressed, tiled, planar and
    # big-endian by tiffcp. Alpha is straight (unassociated) and reaches 0.
    for bits, dt in ((8, "u1"), (16, "u2")):
        m = (1 << bits) - 1
        grey = pattern(1, m, 1 + bits)
        rgb = pattern(3, m, 2 + bits)
        rgba = pattern(4, m, 3 + bits)
        write_tiff(path(f"grey{bits}"), grey, bits, 1)
        write_tiff(path(f"rgb{bits}"), rgb, bits, 2)
        write_tiff(path(f"rgba{bits}"), rgba, bits, 2, extra=2)
        model_grey, model_rgb, model_rgba = (0x31, 0x51, 0x71) if bits == 8 else (0x32, 0x52, 0x72)
        for kind, src, model in (("grey", grey, model_grey), ("rgb", rgb, model_rgb), ("rgba", rgba, model_rgba)):
            expected = block(src, dt)
            add(f"{kind}{bits}", model, expected)
            for compression in ("lzw", "zip", "packbits"):
                tiffcp(f"{kind}{bits}", f"{kind}{bits}-{compression}", "-c", compression)
                add(f"{kind}{bits}-{compression}", model, expected)
            tiffcp(f"{kind}{bits}", f"{kind}{bits}-lzw-predictor-tiled-bigendian", "-B", "-c", "lzw:2", "-t",
                   "-w", "16", "-l", "16")
            add(f"{kind}{bits}-lzw-predictor-tiled-bigendian", model, expected)
            if kind != "grey" and bits == 8:  # tiffcp separates 8-bit samples only
                tiffcp(f"{kind}{bits}", f"{kind}{bits}-zip-planar", "-c", "zip", "-p", "separate")
                add(f"{kind}{bits}-zip-planar", model, expected)
        # Grey with alpha: grey in all three colours.
        ga = pattern(2, m, 4 + bits)
        write_tiff(path(f"grey-alpha{bits}"), ga, bits, 1, extra=2)
        add(f"grey-alpha{bits}", model_rgba, block(integer_rgba(ga[..., [0, 0, 0]], ga[..., 1]), dt))
        # White is zero: turned back.
        write_tiff(path(f"min-is-white{bits}"), m - grey, bits, 0)
        add(f"min-is-white{bits}", model_grey, block(grey, dt))
        # Associated alpha: colours divided by alpha (rounded, at most full scale; 0 where alpha is 0).
        colour = pattern(3, m, 5 + bits)
        alpha = pattern(1, m, 6 + bits)[..., 0]
        premultiplied = (colour * alpha[..., None] + m // 2) // m
        write_tiff(path(f"rgba{bits}-associated"), np.concatenate([premultiplied, alpha[..., None]], axis=2),
                   bits, 2, extra=1)
        a = alpha[..., None]
        straight = np.where(a > 0, np.minimum(m, (premultiplied * m + a // 2) // np.maximum(a, 1)), 0)
        add(f"rgba{bits}-associated", model_rgba, block(integer_rgba(straight, alpha), dt))
        # CMYK: each colour times the white that black leaves.
        cmyk = pattern(4, m, 7 + bits)
        write_tiff(path(f"cmyk{bits}"), cmyk, bits, 5)
        k = cmyk[..., 3:4]
        rgb_of_cmyk = ((m - cmyk[..., :3]) * (m - k) + m // 2) // m
        add(f"cmyk{bits}", model_rgb, block(rgb_of_cmyk, dt))
        tiffcp(f"cmyk{bits}", f"cmyk{bits}-lzw", "-c", "lzw")
        add(f"cmyk{bits}-lzw", model_rgb, block(rgb_of_cmyk, dt))

    # Palettes: 8-bit entries (as 16-bit multiples of 257) give RGB8, others RGB16.
    for bits in (4, 8):
        n = 1 << bits
        index = pattern(1, n - 1, 20 + bits)
        table = pattern(3, 255, 21 + bits)[0:1].reshape(-1, 3)
        table = np.resize(table, (n, 3))
        write_tiff(path(f"palette{bits}"), index, bits, 3, more={320: (3, list((table.T * 257).reshape(-1)))})
        add(f"palette{bits}", 0x51, block(table[index[..., 0]], "u1"))
    fine = np.resize(pattern(3, 65535, 30)[0:1].reshape(-1, 3), (256, 3))
    index = pattern(1, 255, 31)
    write_tiff(path("palette-16-bit-entries"), index, 8, 3, more={320: (3, list(fine.T.reshape(-1)))})
    add("palette-16-bit-entries", 0x52, block(fine[index[..., 0]], "u2"))

    # Floating point: half and single as f32, double as f64; grey as GREYFP32, RGB as ARGBFP32
    # with alpha 1. Values above 1 and below 0 stay.
    rng = np.random.default_rng(40)
    values = rng.uniform(-0.5, 2.0, size=(H, W, 4))
    for bits, dt, model_grey, model_colour in ((16, "f4", 0x34, 0x64), (32, "f4", 0x34, 0x64), (64, "f8", 0x38, 0x68)):
        stored = values.astype({16: np.float16, 32: np.float32, 64: np.float64}[bits]).astype(np.float64)
        write_tiff(path(f"float{bits}-grey"), stored[..., :1], bits, 1, sample_format=3)
        add(f"float{bits}-grey", model_grey, block(stored[..., :1], dt))
        write_tiff(path(f"float{bits}-rgb"), stored[..., :3], bits, 2, sample_format=3)
        add(f"float{bits}-rgb", model_colour, block(float_argb(stored[..., :3]), dt))
        write_tiff(path(f"float{bits}-rgba"), stored, bits, 2, extra=2, sample_format=3)
        add(f"float{bits}-rgba", model_colour, block(float_argb(stored[..., :3], stored[..., 3]), dt))
        tiffcp(f"float{bits}-rgb", f"float{bits}-rgb-zip-float-predictor", "-c", "zip:3")
        add(f"float{bits}-rgb-zip-float-predictor", model_colour, block(float_argb(stored[..., :3]), dt))

    # Made by ImageMagick, read as ImageMagick reads them.
    source = os.path.join(folder, "source.ppm")
    rgb8 = pattern(3, 255, 50)
    with open(source, "wb") as f:
        f.write(f"P6\n{W} {H}\n255\n".encode() + rgb8.astype("u1").tobytes())
    def magick(name, *options):
        # ImageMagick warns about a predictor tag of uncompressed floating point and ends with
        # status 1 after writing the file.
        run(CONVERT, source, *options, path(name), check=False)
        if not os.path.exists(path(name)):
            raise RuntimeError("ImageMagick wrote no " + name)
    magick("magick-palette-packbits", "-colors", "16", "-type", "Palette", "-compress", "RLE")
    # ImageMagick's palettes hold the colours it chose at 16 bits: RGB16.
    add("magick-palette-packbits", 0x52, block(magick_rgb(path("magick-palette-packbits")), "u2"))
    magick("magick-cmyk8", "-colorspace", "CMYK", "-compress", "None")
    add("magick-cmyk8", 0x51, block(magick_rgb(path("magick-cmyk8"), depth=8), "u1"), 1)
    magick("magick-cmyk16-zip", "-colorspace", "CMYK", "-depth", "16", "-compress", "Zip")
    add("magick-cmyk16-zip", 0x52, block(magick_rgb(path("magick-cmyk16-zip")), "u2"), 1)
    magick("magick-bilevel-fax", "-threshold", "50%", "-type", "Bilevel", "-compress", "Group4")
    add("magick-bilevel-fax", 0x31, block(magick_rgb(path("magick-bilevel-fax"), depth=8)[..., :1], "u1"))
    magick("magick-lab8", "-colorspace", "Lab", "-depth", "8", "-compress", "None")
    # L*a*b*: converted to sRGB as ImageMagick converts it, within a few levels (the
    # steepest part of the sRGB curve, near black, shows the two conversions' rounding most).
    add("magick-lab8", 0x51, block(magick_rgb(path("magick-lab8"), depth=8), "u1"), 6)
    magick("magick-lab16-lzw", "-colorspace", "Lab", "-depth", "16", "-compress", "LZW")
    add("magick-lab16-lzw", 0x52, block(magick_rgb(path("magick-lab16-lzw")), "u2"), 6 * 257)
    magick("magick-float32-zip", "-define", "quantum:format=floating-point", "-depth", "32", "-compress", "Zip")
    add("magick-float32-zip", 0x64, block(float_argb(magick_float(path("magick-float32-zip"))), "f4"))
    magick("magick-half", "-define", "quantum:format=floating-point", "-depth", "16", "-compress", "None")
    # ImageMagick's own decoding of half floats holds them at 16-bit integer steps.
    add("magick-half", 0x64, block(float_argb(magick_float(path("magick-half"))), "f4"), 1 / 65535)
    magick("magick-rgb16-lzw", "-depth", "16", "-compress", "LZW")
    add("magick-rgb16-lzw", 0x52, block(rgb8 * 257, "u2"))
    # YCbCr without subsampling, written here; libtiff converts it as ImageMagick reads it.
    ycc = pattern(3, 255, 60)
    write_tiff(path("ycbcr8"), ycc, 8, 6, more={530: (3, [1, 1])})
    add("ycbcr8", 0x51, block(magick_rgb(path("ycbcr8"), depth=8), "u1"), 2)

    # Kinds that are refused: signed and 32-bit integer samples.
    write_tiff(path("signed16"), pattern(1, 30000, 70), 16, 1, sample_format=2)
    refuse("signed16")
    write_tiff(path("unsigned32"), pattern(3, 1 << 30, 71), 32, 2)
    refuse("unsigned32")

    with open(os.path.join(folder, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
