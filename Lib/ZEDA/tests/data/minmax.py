# Local minimum of min(r, g, b) and maximum of max(r, g, b) over (2r+1)-squares with mirrored
# borders (scipy.ndimage). Arguments: pixels file (H x W x 3 doubles r g b), W, H, r. Prints
# the minimum map, then the maximum map, row after row.
import sys
import numpy as np
from scipy import ndimage

W, H, r = (int(v) for v in sys.argv[2:5])
rgb = np.fromfile(sys.argv[1], dtype=np.float64).reshape(H, W, 3)
size = 2 * r + 1
lo = ndimage.minimum_filter(rgb.min(axis=2), size=size, mode='mirror')
hi = ndimage.maximum_filter(rgb.max(axis=2), size=size, mode='mirror')
print(' '.join(repr(float(v)) for v in np.concatenate([lo.ravel(), hi.ravel()])))
