# The OpenCV side of the ZEDA benchmark.
#   curve <series file> <times file> <count> <width> <height> <samples> [runs]
#       CalibrateDebevec on an 8-bit series (count x height x width x 3 bytes, b g r) with
#       grid sampling; prints the best time of `runs` runs (default 5) in seconds (the
#       benchmark asks for one run at a time, in turn with its own).
#   hdr <series file> <times file> <count> <width> <height> <response file>
#       MergeDebevec with the given response (256 x 3 float32, b g r) and a gamma tone map
#       back to 8 bits; prints the time in seconds and the peak memory growth in MB.
import resource
import sys
import time

import cv2
import numpy as np

mode = sys.argv[1]
n, w, h = (int(v) for v in sys.argv[4:7])
series = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(n, h, w, 3)
images = [np.ascontiguousarray(series[k]) for k in range(n)]
times = np.fromfile(sys.argv[3], dtype=np.float64).astype(np.float32)
cv2.setNumThreads(cv2.getNumberOfCPUs())

if mode == "curve":
    calibrate = cv2.createCalibrateDebevec(samples=int(sys.argv[7]), random=False)
    best = float("inf")
    for _ in range(int(sys.argv[8]) if len(sys.argv) > 8 else 5):
        start = time.perf_counter()
        calibrate.process(images, times)
        best = min(best, time.perf_counter() - start)
    print(best)
else:
    response = np.fromfile(sys.argv[7], dtype=np.float32).reshape(256, 1, 3)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    hdr = cv2.createMergeDebevec().process(images, times, response)
    ldr = cv2.createTonemap(2.2).process(hdr)
    out = np.clip(ldr * 255 + 0.5, 0, 255).astype(np.uint8)
    seconds = time.perf_counter() - start
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0
    print(seconds, peak)
