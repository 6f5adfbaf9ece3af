#!/bin/bash
# Runs every fuzz target of a libFuzzer build (make fuzz) for a bounded time each.
#   scripts/fuzz.sh <build folder> [seconds per target] [target names...]
# Each target starts from its seed files in the tree and the seeds it makes in code, and keeps
# what it learns in <build>/fuzz-corpus/<target>, so later runs go on from there. Whatever
# fails (a sanitizer report, a crash, a leak, an input slower than 25 s or one that needs more
# than 2 GB) is kept in <build>/fuzz-findings/ with the target's log in <build>/fuzz-logs/;
# the script then ends with status 1 after running the remaining targets.
set -u
build=${1:?usage: scripts/fuzz.sh <build folder> [seconds] [targets...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
only=" $* "

list=$build/fuzz-targets.txt
[ -f "$list" ] || { echo "ERROR: $list missing: configure with -DTARVEN_FUZZ=ON" >&2; exit 2; }
case $seconds in ''|*[!0-9]*) echo "ERROR: seconds must be a whole number: $seconds" >&2; exit 2;; esac

corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
logs=$build/fuzz-logs
mkdir -p "$corpus" "$findings" "$logs"

failed=()
ran=0
printf '%-32s %10s %8s %8s  %s\n' target runs cover corpus result
while IFS=$'\t' read -r -a fields; do
  name=${fields[0]:-}
  [ -n "$name" ] || continue
  if [ "$only" != "  " ] && [[ $only != *" $name "* ]]; then continue; fi
  seeds=("${fields[@]:1}")
  bin=$build/bin/$name
  log=$logs/$name.log
  if [ ! -x "$bin" ]; then
    printf '%-32s %10s %8s %8s  %s\n' "$name" - - - "not built"
    failed+=("$name")
    continue
  fi
  mkdir -p "$corpus/$name"
  ran=$((ran + 1))
  # The outer limit only guards against a hang of the fuzzer itself.
  timeout --signal=KILL $((seconds + 300)) "$bin" \
    -dump_seeds="$corpus/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" \
    "$corpus/$name" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cover=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  files=$(find "$corpus/$name" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FAILED ($(grep -m1 -oE 'SUMMARY: [^ ]+ [^ ]+|ERROR: libFuzzer: [a-z-]+' "$log" || echo "status $rc"))"
    failed+=("$name")
  fi
  printf '%-32s %10s %8s %8s  %s\n' "$name" "${runs:--}" "${cover:--}" "$files" "$result"
done <"$list"

if [ "$ran" -eq 0 ] && [ ${#failed[@]} -eq 0 ]; then
  echo "ERROR: no fuzz target matched:$only" >&2
  exit 2
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]}"
  echo "Inputs: $findings; logs: $logs. Reproduce with <build>/bin/<target> <input>."
  exit 1
fi
echo "Fuzzing: $ran targets, ${seconds} s each, no fault."
