# The OpenCV side of the plug-in benchmark; prints "seconds count" (best of the runs).
#   fast <image.pgm> <threshold> [runs]   FAST-9 (16-pixel circle) with non-maximum
#                                         suppression, one thread, as the keypoint node runs
#   sift <image.pgm> [runs]               SIFT keypoint detection, OpenCV's own threads
# The benchmark asks for one run at a time, in turns with its own.
import sys
import time

import cv2

mode, path = sys.argv[1], sys.argv[2]
image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
if image is None:
    sys.exit("cannot read " + path)
if mode == "fast":
    cv2.setNumThreads(1)
    detector = cv2.FastFeatureDetector_create(threshold=int(sys.argv[3]), nonmaxSuppression=True,
                                              type=cv2.FAST_FEATURE_DETECTOR_TYPE_9_16)
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
else:
    cv2.setNumThreads(cv2.getNumberOfCPUs())
    detector = cv2.SIFT_create()
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
best, count = float("inf"), 0
for _ in range(runs):
    start = time.perf_counter()
    keypoints = detector.detect(image, None)
    best = min(best, time.perf_counter() - start)
    count = len(keypoints)
print(best, count)
