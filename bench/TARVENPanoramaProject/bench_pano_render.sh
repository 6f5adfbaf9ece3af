#!/bin/sh
# The rendering benchmark against hugin-tools' nona: installs hugin-tools when nona is
# missing (apt-get as root, or through sudo), then runs pano_render_bench beside this script
# with the arguments given: the 128-tile project and the many-small-tiles projects (2,016
# tiles against 200 of the same pixels; --cases= picks), three rounds of ours and nona in
# turn unless --rounds=N says otherwise; without nona, ours alone. Its BENCH-RATIO lines go
# into make bench's summary.
set -eu
here=$(dirname "$0")
if [ ! -x /usr/bin/nona ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "Installing hugin-tools for nona ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends hugin-tools >/dev/null 2>&1 ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends hugin-tools >/dev/null; } ||
    echo "hugin-tools could not be installed; nona is left out" >&2
fi
exec "$here/pano_render_bench" "$@"
