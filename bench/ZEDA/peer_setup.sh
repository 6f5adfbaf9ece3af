#!/bin/sh
# Benchmark set-up: the OpenCV peer of the ZEDA benchmark (python3-opencv), installed here
# and only here when it is missing. Exit 0 when `import cv2` works afterwards.
set -u
if /usr/bin/python3 -c "import cv2" 2>/dev/null; then
  exit 0
fi
if [ "$(id -u)" = 0 ]; then
  echo "Installing python3-opencv for the ZEDA benchmark ..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-opencv >&2 ||
    { apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-opencv >&2; }
else
  echo "python3-opencv is missing; run as root or install it to compare with OpenCV." >&2
fi
/usr/bin/python3 -c "import cv2" 2>/dev/null
