#!/bin/bash
# Regenerates the seed files of the fuzz targets that read files other programs write: tiny
# images, texts and clouds made by outside tools (ImageMagick, tiffcp, cjpeg, the OpenEXR
# tools, iconv, assimp), so the fuzzers start from what those programs really write.
#   scripts/make-fuzz-seeds.sh [build folder]
# The build folder (default build/test) must hold fuzz_rasterimage_exr: the OpenEXR tools only
# transform files, so the first EXR comes from that target's seeds (written by the OpenEXR
# library). Files land in <folder>/tests/.../data/fuzz-seeds/<target>/; commit them. Keep
# every file small (a few KB): the fuzzers mutate whole files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Same bytes on every run where the tools allow: no dates or other per-run chunks.
im() { convert "$@"; }
plain="-strip -define png:exclude-chunks=date,time +set date:create +set date:modify"

fresh() {  # empties and returns a target's seed folder
  rm -rf "$1"
  mkdir -p "$1"
  echo "$1"
}

# ----------------------------------------------------------------------------------------------
# Pictures to start from: a colour gradient with some structure, 8 x 6 and 20 x 18.
im -size 8x6 gradient:'#ff0000-#0000ff' -fill '#20c040' -draw 'point 3,2' $plain "$work/small.ppm"
im -size 20x18 gradient:'#ffe000-#102080' -fill white -draw 'line 0,0 19,17' $plain "$work/tile.ppm"
im -seed 7 -size 17x11 plasma:fractal $plain "$work/odd.ppm" 2>/dev/null ||
  im -size 17x11 gradient:'#00ff80-#800000' $plain "$work/odd.ppm"

# ----------------------------------------------------------------------------------------------
# TIFF (RasterImage files): sample formats, compressions, strips, tiles, both byte orders,
# planar layouts, predictors, several pages.
tiff=$(fresh "$root/Lib/RasterImage/tests/files/data/fuzz-seeds/fuzz_rasterimage_tiff")
s=$work/small.ppm
im "$s" -type Grayscale -depth 8 -compress None $plain "$tiff/grey8.tif"
im "$s" -type Grayscale -depth 16 -compress LZW $plain "$tiff/grey16-lzw.tif"
im "$s" -type TrueColor -depth 8 -compress LZW $plain "$tiff/rgb8-lzw.tif"
im "$s" -type TrueColor -depth 16 -compress None $plain "$tiff/rgb16.tif"
im "$s" -alpha set -channel A -evaluate set 60% +channel -type TrueColorAlpha -depth 8 \
  -compress Zip $plain "$tiff/rgba8-deflate.tif"
im "$s" -type Palette -compress RLE $plain "$tiff/palette-packbits.tif"
im "$s" -threshold 50% -type Bilevel -compress None $plain "$tiff/bilevel.tif"
im "$s" -type TrueColor -compress JPEG -quality 80 $plain "$tiff/rgb-jpeg.tif"
im "$s" -colorspace CMYK -compress None $plain "$tiff/cmyk.tif"
im "$s" -define quantum:format=floating-point -depth 32 -compress Zip $plain \
  "$tiff/rgb-float32-floatpredictor.tif"
tiffcp -c none "$tiff/rgb-float32-floatpredictor.tif" "$tiff/rgb-float32.tif"
im "$s" -define tiff:rows-per-strip=2 -compress None $plain "$tiff/rgb8-strips.tif"
im "$work/tile.ppm" -define tiff:tile-geometry=16x16 -compress None $plain "$tiff/rgb8-tiled.tif"
im "$s" "$work/odd.ppm" -compress None $plain "$tiff/two-pages.tif"
tiffcp -B "$tiff/rgb16.tif" "$tiff/rgb16-bigendian.tif"
tiffcp -B -c lzw:2 "$tiff/rgb8-strips.tif" "$tiff/rgb8-lzw-predictor-bigendian.tif"
tiffcp -p separate "$tiff/rgb8-lzw.tif" "$tiff/rgb8-planar.tif"
tiffcp -B -t -w 16 -l 16 "$work/tile.ppm" "$tiff/rgb8-tiled-bigendian.tif" 2>/dev/null ||
  tiffcp -B -t -w 16 -l 16 "$tiff/rgb8-tiled.tif" "$tiff/rgb8-tiled-bigendian.tif"
# Kinds whose samples need converting: grey with alpha, L*a*b*, half floats, 16-bit CMYK.
im "$s" -colorspace Gray -alpha set -channel A -evaluate set 30% +channel -depth 8 -compress None $plain \
  "$tiff/grey-alpha8.tif"
im "$s" -colorspace Lab -depth 8 -compress None $plain "$tiff/lab8.tif"
im "$s" -define quantum:format=floating-point -depth 16 -compress Zip $plain "$tiff/rgb-half-deflate.tif" || true
im "$s" -colorspace CMYK -depth 16 -compress LZW $plain "$tiff/cmyk16-lzw.tif"

# ----------------------------------------------------------------------------------------------
# JPEG (RasterImage files and the platform's codec): the encoder's modes.
jpeg=$(fresh "$root/Lib/RasterImage/tests/files/data/fuzz-seeds/fuzz_rasterimage_jpeg")
o=$work/odd.ppm
cjpeg -quality 75 "$o" >"$jpeg/baseline-420.jpg"
cjpeg -quality 10 -sample 1x1 "$o" >"$jpeg/q10-444.jpg"
cjpeg -sample 2x1 -dct float "$o" >"$jpeg/422-float.jpg"
cjpeg -progressive "$o" >"$jpeg/progressive.jpg"
cjpeg -optimize -restart 1 "$o" >"$jpeg/optimized-restart.jpg"
cjpeg -arithmetic "$o" >"$jpeg/arithmetic.jpg"
cjpeg -grayscale -quality 90 "$o" >"$jpeg/grey.jpg"
cjpeg -smooth 30 -quality 100 -baseline "$o" >"$jpeg/smooth-q100.jpg"
im "$o" -colorspace CMYK -quality 70 $plain "$jpeg/cmyk.jpg"

# ----------------------------------------------------------------------------------------------
# OpenEXR (RasterImage files): scan-line files of the library, made tiled, mip-mapped and
# rip-mapped with every compression, and a multi-part file.
exr=$(fresh "$root/Lib/RasterImage/tests/files/data/fuzz-seeds/fuzz_rasterimage_exr")
"$build/bin/fuzz_rasterimage_exr" -dump_seeds="$work/exr" >/dev/null
base=""
for f in "$work"/exr/code-seed-*; do  # the first scan-line file without compression
  if exrheader "$f" 2>/dev/null | grep -q 'compression.*none' &&
     exrheader "$f" | grep -q 'type (type string): "scanlineimage"\|lineOrder'; then
    if ! exrheader "$f" | grep -q 'tiles'; then base=$f; break; fi
  fi
done
[ -n "$base" ] || { echo "ERROR: no scan-line EXR among the seeds of fuzz_rasterimage_exr" >&2; exit 1; }
for z in none rle zip piz pxr24 b44 b44a dwaa dwab; do
  exrmaketiled -t 8 8 -z "$z" "$base" "$exr/tiled-$z.exr" >/dev/null
done
exrmaketiled -m -t 4 4 -z zip "$base" "$exr/mipmap.exr" >/dev/null
exrmaketiled -r -t 4 4 -z piz "$base" "$exr/ripmap.exr" >/dev/null
exrmaketiled -m -d -t 8 4 -z rle "$base" "$exr/mipmap-rounddown.exr" >/dev/null
exrmultipart -combine -i "$base" "$exr/tiled-zip.exr" -o "$exr/multipart.exr" >/dev/null
exrstdattr -owner fuzz -comments seed -xDensity 72 "$base" "$exr/attributes.exr" >/dev/null
# Scan-line files written byte by byte by the tests' own script (no OpenEXR writer).
for c in none rle zips zip; do
  python3 "$root/Lib/RasterImage/tests/files/data/exr_chunks.py" "good-$c" "$exr/script-$c.exr"
done

# ----------------------------------------------------------------------------------------------
# The platform's picture codecs: PNG of every colour type and depth, interlaced, and JPEG.
pic=$(fresh "$root/Lib/Platform/tests/data/fuzz-seeds/PlatformImageFuzz")
im "$s" $plain "PNG24:$pic/rgb8.png"
im "$s" -alpha set -channel A -evaluate set 50% +channel $plain "PNG32:$pic/rgba8.png"
im "$s" -depth 16 $plain "PNG48:$pic/rgb16.png"
im "$s" -alpha set -depth 16 $plain "PNG64:$pic/rgba16.png"
im "$s" -colors 5 $plain "PNG8:$pic/palette.png"
im "$s" -type Grayscale -depth 8 $plain "$pic/grey8.png"
im "$s" -threshold 50% -type Bilevel $plain "$pic/grey1.png"
im "$work/tile.ppm" -interlace PNG $plain "PNG24:$pic/interlaced.png"
cp "$jpeg/baseline-420.jpg" "$jpeg/progressive.jpg" "$jpeg/grey.jpg" "$pic/"
# TIFF frames through libtiff: compressions, layouts and colour kinds, and arithmetic JPEG.
cp "$tiff/rgb8-lzw.tif" "$tiff/grey16-lzw.tif" "$tiff/rgba8-deflate.tif" "$tiff/palette-packbits.tif" \
  "$tiff/rgb-jpeg.tif" "$tiff/rgb8-lzw-predictor-bigendian.tif" "$tiff/rgb8-planar.tif" "$tiff/cmyk.tif" "$pic/"
tiffcp -c zip -t -w 16 -l 16 "$tiff/rgb8-tiled.tif" "$pic/rgb8-tiled-deflate.tif"
im "$s" -threshold 50% -type Bilevel -compress Group4 $plain "$pic/bilevel-g4.tif"
cp "$jpeg/arithmetic.jpg" "$pic/"
# Headers that claim pictures of hundreds of megabytes over data for a row or one pass.
python3 "$root/Lib/Platform/tests/data/picture_claims.py" "$pic" seeds

# ----------------------------------------------------------------------------------------------
# Text codecs: the same text in the encodings other programs write.
text=$(fresh "$root/Lib/Platform/tests/data/fuzz-seeds/PlatformTextFuzz")
printf 'Grüße aus Köln – 12,5 °C; "C:\\Scans\\Raum 1" /x 1.5e-3|*.tif\n' >"$work/text.txt"
cp "$work/text.txt" "$text/utf8.txt"
iconv -f UTF-8 -t UTF-16LE "$work/text.txt" >"$text/utf16le.txt"
iconv -f UTF-8 -t UTF-16 "$work/text.txt" >"$text/utf16-bom.txt"
iconv -f UTF-8 -t UTF-16BE "$work/text.txt" >"$text/utf16be.txt"
iconv -f UTF-8 -t WINDOWS-1252 "$work/text.txt" >"$text/windows1252.txt"

# ----------------------------------------------------------------------------------------------
# PLY clouds: what the asset importer library writes, text and binary, points and faces.
# The replay-*.ply files beside them are mutants of the deterministic fuzz run (kept: they let
# make test reach with 3,000 mutants what 8,000 reached).
ply="$root/shared/Lib/PointCloud/PLY/tests/data/fuzz-seeds/CloudFormat_PLYFuzz"
mkdir -p "$ply"
find "$ply" -type f ! -name 'replay-*' -delete
printf 'v 0 0 0 1 0 0\nv 1.5 0 0 0 1 0\nv 0 -2.25 0 0 0 1\nv 0 0 3 1 1 1\np 1 2 3 4\n' >"$work/points.obj"
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvn 0 0 1\nf 1//1 2//1 3//1\nf 1//1 3//1 4//1\n' >"$work/faces.obj"
(cd "$work" && assimp export points.obj "$ply/points-ascii.ply" >/dev/null &&
  assimp export points.obj "$ply/points-binary.ply" -fplyb >/dev/null &&
  assimp export faces.obj "$ply/faces-ascii.ply" >/dev/null &&
  assimp export faces.obj "$ply/faces-binary.ply" -fplyb >/dev/null)

# ----------------------------------------------------------------------------------------------
# Clouds (native, PTS, ASC, PTX, PTB), scanner recordings, lens models, calibration files and
# raw camera files written with numpy and Python's XML tools from the file layouts alone, none
# of our code (scripts/fuzz-seeds/).
py=/usr/bin/python3
clouds=()
for f in TPC PTS ASC PTX PTB; do
  clouds+=("$(fresh "$root/shared/Lib/PointCloud/$f/tests/data/fuzz-seeds/CloudFormat_${f}Fuzz")")
done
"$py" "$root/scripts/fuzz-seeds/clouds.py" "$root" >/dev/null
recordings=()
for d in App/ScanPrep/tests/data/fuzz-seeds/ScanPrepFuzzRecordings App/ScanPrep/tests/data/fuzz-seeds/ScanPrepFuzzScanRoad \
         shared/Lib/CloudTools/tests/data/fuzz-seeds/CloudToolsFuzzRebuilding \
         shared/Lib/CloudTools/tests/data/fuzz-seeds/CloudToolsFuzzProfile; do
  recordings+=("$(fresh "$root/$d")")
done
"$py" "$root/scripts/fuzz-seeds/recordings.py" "$root" >/dev/null
lenses=$(fresh "$root/Lib/OpticModel/tests/data/fuzz-seeds/OpticModelFuzzLoad")
calib=$(fresh "$root/Lib/TARVENcalib/tests/data/fuzz-seeds/TARVENcalibFuzz")
"$py" "$root/scripts/fuzz-seeds/lenses.py" "$root"
orf=$(fresh "$root/Lib/RasterImage/tests/files/data/fuzz-seeds/fuzz_rasterimage_orf")
"$py" "$root/scripts/fuzz-seeds/orf.py" "$orf" >/dev/null

echo "Seed files written:"
for d in "$tiff" "$jpeg" "$exr" "$pic" "$text" "$ply" "${clouds[@]}" "${recordings[@]}" "$lenses" "$calib" "$orf"; do
  printf '  %-80s %3d files, %s\n' "${d#$root/}" "$(ls "$d" | wc -l)" "$(du -sh "$d" | cut -f1)"
done
