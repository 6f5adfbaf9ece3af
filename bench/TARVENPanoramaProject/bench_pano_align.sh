#!/bin/sh
# The alignment benchmark against OpenCV: installs python3-opencv when python3 cannot import
# cv2 (apt-get as root, or through sudo), then runs pano_align_bench beside this script with
# the arguments given.
set -eu
here=$(dirname "$0")
if ! /usr/bin/python3 -c 'import cv2' 2>/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "Installing python3-opencv ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends python3-opencv >/dev/null 2>&1 ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends python3-opencv >/dev/null; } ||
    echo "python3-opencv could not be installed; OpenCV is left out" >&2
fi
exec "$here/pano_align_bench" "$@"
