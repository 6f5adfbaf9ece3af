"""Histogram equalisation of a remission layer, written with numpy from the description of
the remission image: values rounded to 10,000 bins, the non-zero bins below 10,000 counted,
each bin drawn at its cumulative share of 255, zero black and 1.0 white.

usage: remission_reference.py layer.f64 out.u8
  layer: the grey values (doubles, 0..1); out: one byte per value.
"""
import sys

import numpy as np

v = np.fromfile(sys.argv[1], dtype=np.float64)
bins = np.floor(np.where(v > 0, v, 0) * 10000 + 0.5).astype(np.int64)
counted = bins[bins <= 9999]
histogram = np.bincount(counted, minlength=10000)
total = int(np.count_nonzero(counted >= 1))
cumulative = np.cumsum(histogram[1:].astype(np.int64))
table = np.zeros(10000, dtype=np.int64)
table[1:] = cumulative * 10000 // total if total else 10000
grey = np.floor(table[np.minimum(bins, 9999)] * 255 / 10000 + 0.5).astype(np.uint8)
grey.tofile(sys.argv[2])
