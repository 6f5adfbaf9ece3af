# The OpenCV side of the "-createhdr" benchmark: the same job from files to files.
#   hdr_peer.py <curve file> <exr> <tiff16> <tiff> (<photo> <time ms>)...
# The curve file holds 256 lines "log2 exposure" of the response (as the calibration file's
# curve points); OpenCV takes the exposure itself per level and channel (b, g, r).
import os
import sys

os.environ["OPENCV_IO_ENABLE_OPENEXR"] = "1"
import cv2  # noqa: E402
import numpy as np  # noqa: E402

curve_file, exr, tiff16, tiff = sys.argv[1:5]
pairs = sys.argv[5:]
images = [cv2.imread(pairs[k]) for k in range(0, len(pairs), 2)]
times = np.array([float(pairs[k]) / 1000.0 for k in range(1, len(pairs), 2)], dtype=np.float32)
g = np.loadtxt(curve_file, dtype=np.float64)
response = np.repeat(np.exp2(g).astype(np.float32).reshape(256, 1, 1), 3, axis=2)
cv2.setNumThreads(cv2.getNumberOfCPUs())
hdr = cv2.createMergeDebevec().process(images, times, response)
cv2.imwrite(exr, hdr)
ldr = cv2.createTonemap(2.2).process(hdr)
cv2.imwrite(tiff16, np.clip(ldr * 65535 + 0.5, 0, 65535).astype(np.uint16))
cv2.imwrite(tiff, np.clip(ldr * 255 + 0.5, 0, 255).astype(np.uint8))
