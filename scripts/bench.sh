#!/bin/sh
# Runs every benchmark program that the Release build made (their names start with "bench_").
set -eu
bin=$1
found=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ "$found" = 1 ] || echo "No benchmarks built yet."
