#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, as the CTest test of kwo_fuzz:
#   fuzz_run.sh TARGET SEEDS MAX_LEN RSS_MB MALLOC_MB TIMEOUT
# The target starts from the committed seeds (read only) and a working corpus
# kept in the build tree (fuzz-work/NAME/corpus), which grows from run to run.
# KWO_FUZZ_SECONDS sets the time (default 20). On a finding it prints the
# sanitizer's report, the input as hex, the command that replays it, and fails.
set -uo pipefail
target=$1 seeds=$2 max_len=$3 rss_mb=$4 malloc_mb=$5 timeout=$6
seconds=${KWO_FUZZ_SECONDS:-20}
name=$(basename "$target")
work=$PWD/fuzz-work/$name
rm -rf "$work/artifacts" "$work/summary"
mkdir -p "$work/corpus" "$work/artifacts"
log=$work/log
# Reports with function names and lines: the symbolizer of the fuzzing compiler.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} && -x /usr/bin/llvm-symbolizer-19 ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
fi

"$target" "$work/corpus" "$seeds" -max_total_time="$seconds" -max_len="$max_len" \
  -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -timeout="$timeout" \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$log" 2>&1
status=$?

finding=$(find "$work/artifacts" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | head -n 1)
if ((status != 0)) || [[ -n $finding ]]; then
  echo "fuzz $name: FINDING (exit status $status)"
  # The report: everything from the first sanitizer or libFuzzer error line on.
  awk '/^==[0-9]+==|ERROR: |runtime error:|Timeout|out-of-memory|malloc\(/ { on = 1 } on' "$log" | head -n 120
  if [[ -n $finding ]]; then
    echo "input ($(stat -c %s "$finding") bytes), as hex:"
    od -An -v -tx1 "$finding" | head -c 8192
    echo
    echo "replay: $target $finding"
    echo "once mended, keep it as a regression case: cp $finding $seeds/"
  else
    tail -n 40 "$log"
  fi
  exit 1
fi

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
units=$(find "$work/corpus" -type f | wc -l)
echo "fuzz $name: ${runs:-0} runs in ${seconds} s, ${rate:-0} exec/s, cov ${cov:-0}, features ${ft:-0}, corpus $units, peak rss ${rss:-0} MB" |
  tee "$work/summary"
