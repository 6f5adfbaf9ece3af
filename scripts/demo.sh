#!/bin/sh
# The main job on a synthetic capture. Until the scan road exists it only reports what was built.
set -eu
bin=$1
echo "Built into $bin:"
ls "$bin" | sed 's/^/  /'
echo
echo "The main job (ScanPrep on a synthetic capture) is not available yet."
