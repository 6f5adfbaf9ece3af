#!/bin/bash
# The main job on a synthetic capture: synthcapture simulates the rotating laser scanner in a
# room with a few boxes (laser and gear recordings, calibration file, scene description) and
# the camera head's tiles of the same room with their panorama project, and ScanPrep turns the
# capture into a filtered point cloud (binary PLY) through the format modules, renders the
# equirectangular panorama (TIFF), colours the cloud from it through the point cloud toolkit
# and writes the remission image (TIFF). Builds nothing: the programs come from the bin folder
# given as the argument.
#
#   scripts/demo.sh <bin folder>          e.g. scripts/demo.sh build/release/bin
#
# Everything is written to build/demo/ (replaced on every run).
set -euo pipefail

bin=$(cd "${1:?usage: scripts/demo.sh <bin folder>}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/demo"

for f in ScanPrep synthcapture CloudFormat_PLY.so CloudTools.so; do
    if [ ! -e "$bin/$f" ]; then
        echo "demo: $bin/$f is missing (build the Release tree first: make demo)" >&2
        exit 1
    fi
done

rm -rf "$out"
mkdir -p "$out"

echo "== Synthetic capture (synthcapture)"
# 1,440 profiles of 721 points (0.5 degrees apart) over a little more than one head turn; the
# gear polls 150 ppm slower than the profiles, which the fine tuning takes out again.
"$bin/synthcapture" --out "$out" --prefix demo --profiles 1440 --step16 8 \
    --turns 1.0996564 --start-angle -20 --speed-error-ppm 150 --seed 7 --camera --camera-width 1024
echo

echo "== ScanPrep laser gear calib tpp saltnpepper mls pano colorize exp rem"
echo "   (panorama TIFF, coloured binary PLY, remission TIFF)"
echo "   (the full console output is in $out/ScanPrep.log; the filter's per-column counter"
echo "   lines \"n/columns\" are shown every 200 columns here)"
cloud="$out/demo.ply"
pano="$out/demo_panorama.tif"
remission="$out/demo_remission.tif"
start=$(date +%s.%N)
status=0
"$bin/ScanPrep" "laser=$out/demoLaser.tts" "gear=$out/demoGear.tts" "calib=$out/demo.tmc" \
    "tpp=$out/demo.tpp" saltnpepper mls "pano=$pano" colorize "exp=$cloud" "rem=$remission" \
    > "$out/ScanPrep.log" 2>&1 || status=$?
end=$(date +%s.%N)
awk '!/^[0-9]+\/[0-9]+$/ || /^[0-9]*[02468]00\// || /^0\//' "$out/ScanPrep.log"
if [ "$status" -ne 0 ] || [ ! -s "$cloud" ] || [ ! -s "$pano" ] || [ ! -s "$remission" ]; then
    echo "demo: ScanPrep failed (exit code $status); see $out/ScanPrep.log" >&2
    exit 1
fi

points=$(sed -n 's/^element vertex \([0-9]*\).*/\1/p' "$cloud" | head -n 1)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
bytes=$(stat -c %s "$cloud")
echo
echo "== Summary"
echo "Point cloud:  $cloud"
echo "Points:       $points (binary PLY, coloured from the panorama, $((bytes / 1024 / 1024)) MB)"
# The colours as an outside reader sees them (numpy on the binary PLY).
colours=$(/usr/bin/python3 - "$cloud" 2>/dev/null <<'EOF'
import sys, numpy as np
f = open(sys.argv[1], 'rb'); fields = []; n = 0
types = {'float': 'f4', 'double': 'f8', 'int': 'i4', 'uint': 'u4', 'short': 'i2', 'ushort': 'u2', 'uchar': 'u1', 'char': 'i1'}
while True:
    word = f.readline().decode().split()
    if word[0] == 'element': n = int(word[2])
    if word[0] == 'property': fields.append((word[2], '<' + types[word[1]]))
    if word[0] == 'end_header': break
v = np.fromfile(f, dtype=fields, count=n)
rgb = np.stack([v['red'], v['green'], v['blue']], 1)
print(f"{np.any(rgb != 0, 1).mean() * 100:.1f} % of the points coloured, {len(np.unique(rgb, axis=0))} distinct colours")
EOF
)
echo "Colours:      ${colours:-(numpy could not read the cloud)}"
size=$(tiffinfo "$pano" 2>/dev/null | sed -n 's/.*Image Width: \([0-9]*\) Image Length: \([0-9]*\).*/\1 x \2/p' | head -n 1)
echo "Panorama:     $pano ($size pixels, equirectangular, from 22 camera tiles)"
size=$(tiffinfo "$remission" 2>/dev/null | sed -n 's/.*Image Width: \([0-9]*\) Image Length: \([0-9]*\).*/\1 x \2/p' | head -n 1)
grey=$(identify -format '%[fx:mean*255]' "$remission" 2>/dev/null | cut -c1-5)
echo "Remission:    $remission ($size pixels, laser intensities, equalised: mean grey $grey of 255)"
echo "Time:         $seconds s (ScanPrep, from the recordings to the written files)"
echo "Capture:      $out (recordings, calibration file, camera tiles demo_camNN.tif and project"
echo "              demo.tpp, scene description demo_scene.json)"
