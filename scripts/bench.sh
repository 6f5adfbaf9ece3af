#!/bin/sh
# Runs every benchmark program that the Release build made (their names start with "bench_";
# some are scripts), then prints the table of every ratio against its goal and writes it to
# bench-summary.md beside the bin folder (BENCH_SUMMARY overrides the path).
#   scripts/bench.sh BIN [NAME...]    NAME: only the benchmarks of these names (e.g. bench_zeda)
# Each benchmark prints, per ratio, one line "BENCH-RATIO<TAB>id<TAB>value<TAB>goal<TAB>what"
# (bench/include/BenchCommon.h); scripts/bench-table.py turns them into the table, and
# `scripts/bench-table.py readme SUMMARY README.md` copies that table into the README.
set -u
bin=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
summary=${BENCH_SUMMARY:-$(cd "$bin/.." && pwd)/bench-summary.md}
log=$(mktemp /tmp/bench-log-XXXXXX)
trap 'rm -f "$log"' EXIT INT TERM
found=0
failed=""
start=$(date +%s)
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  found=1
  echo "== $name (load $(cut -d' ' -f1 /proc/loadavg))"
  # The benchmark's lines go to the console and, for the table, into the log.
  status_file=$(mktemp /tmp/bench-status-XXXXXX)
  { "$b" --benchmark_counters_tabular=true; echo $? > "$status_file"; } 2>&1 | tee -a "$log"
  status=$(cat "$status_file")
  rm -f "$status_file"
  [ "$status" = 0 ] || failed="$failed $name"
  echo "== $name done (load $(cut -d' ' -f1 /proc/loadavg))"
done
[ "$found" = 1 ] || { echo "No benchmarks built yet."; exit 0; }
echo
echo "== Summary: every ratio against its goal ($(( ($(date +%s) - start) / 60 )) minutes)"
python3 "$here/bench-table.py" summary "$log" "$summary" --failed "$failed"
echo "(written to $summary; the README's table: scripts/bench-table.py readme $summary README.md)"
