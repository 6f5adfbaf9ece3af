#!/bin/bash
# Runs every fuzz target of a libFuzzer build (make fuzz) for a bounded time each.
#   scripts/fuzz.sh <build folder> [seconds per target] [target names...]
# Each target starts from its seed files in the tree and the seeds it makes in code, and keeps
# what it learns in <build>/fuzz-corpus/<target>, so later runs go on from there (only new
# inputs are added; nothing there is removed). A target that names its longest input (MAX_LEN
# of tarven_fuzz) gets it as -max_len. Whatever fails (a sanitizer report, a crash, a
# leak, an input slower than 25 s, a single allocation above FUZZ_MEMORY_MB or a process that
# grows beyond it: an amount of memory a small file cannot justify) is kept in
# <build>/fuzz-findings/ with the target's log in <build>/fuzz-logs/; the script then ends with
# status 1 after running the remaining targets. Per target it prints the inputs run, their
# rate, the coverage (edges and libFuzzer's finer features), the corpus size and the peak RSS.
#   FUZZ_MEMORY_MB   memory limit per allocation and per process (default 2048)
set -u
build=${1:?usage: scripts/fuzz.sh <build folder> [seconds] [targets...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
only=" $* "

list=$build/fuzz-targets.txt
[ -f "$list" ] || { echo "ERROR: $list missing: configure with -DTARVEN_FUZZ=ON" >&2; exit 2; }
case $seconds in ''|*[!0-9]*) echo "ERROR: seconds must be a whole number: $seconds" >&2; exit 2;; esac
memory=${FUZZ_MEMORY_MB:-2048}
case $memory in ''|*[!0-9]*) echo "ERROR: FUZZ_MEMORY_MB must be a whole number: $memory" >&2; exit 2;; esac

corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
logs=$build/fuzz-logs
mkdir -p "$corpus" "$findings" "$logs"

failed=()
ran=0
row() { printf '%-32s %10s %7s %7s %8s %7s %6s  %s\n' "$@"; }
row target runs exec/s cover features corpus rss-MB result
while IFS=$'\t' read -r -a fields; do
  name=${fields[0]:-}
  [ -n "$name" ] || continue
  if [ "$only" != "  " ] && [[ $only != *" $name "* ]]; then continue; fi
  maxlen=${fields[1]:-0}
  seeds=("${fields[@]:2}")
  lengths=()
  case $maxlen in ''|*[!0-9]*|0) ;; *) lengths=(-max_len="$maxlen");; esac
  bin=$build/bin/$name
  log=$logs/$name.log
  if [ ! -x "$bin" ]; then
    row "$name" - - - - - - "not built"
    failed+=("$name")
    continue
  fi
  mkdir -p "$corpus/$name"
  ran=$((ran + 1))
  # The outer limit only guards against a hang of the fuzzer itself.
  timeout --signal=KILL $((seconds + 300)) "$bin" \
    -dump_seeds="$corpus/$name" -max_total_time="$seconds" -timeout=25 "${lengths[@]}" \
    -rss_limit_mb="$memory" -malloc_limit_mb="$memory" -print_final_stats=1 -artifact_prefix="$findings/$name-" \
    "$corpus/$name" "${seeds[@]}" </dev/null >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  # The last status line ("#n ... cov: e ft: f corp: ...") holds the final coverage.
  status=$(grep -E '^#[0-9]+.* cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  cover=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  files=$(find "$corpus/$name" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FAILED ($(grep -m1 -oE 'SUMMARY: [^ ]+ [^ ]+|ERROR: libFuzzer: [a-z-]+' "$log" || echo "status $rc"))"
    failed+=("$name")
  fi
  row "$name" "${runs:--}" "${rate:--}" "${cover:--}" "${features:--}" "$files" "${rss:--}" "$result"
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
