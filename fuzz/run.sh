#!/bin/bash
# Runs each fuzz target for SECONDS seconds from its seeds in fuzz/corpus/.
# New inputs and any failing input go to the build directory, never into the
# checked-in seeds. Usage: fuzz/run.sh BUILD_DIR SECONDS
set -uo pipefail
build=$1
seconds=$2
cd "$(dirname "$0")/.."

passed=0
failed=0
# The targets the build made, as fuzz/CMakeLists.txt lists them.
while read -r fuzzer; do
  work="$build/corpus/$fuzzer"
  mkdir -p "$work" "$build/findings"
  log="$build/$fuzzer.log"
  if "$build/fuzz/$fuzzer" "$work" "fuzz/corpus/$fuzzer" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$build/findings/$fuzzer-" </dev/null >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$fuzzer: $runs inputs in $seconds s: no crash, no undefined behaviour, no leak"
    passed=$((passed + 1))
  else
    tail -n 40 "$log"
    echo "$fuzzer: FAILED, the input that did it is in $build/findings/"
    failed=$((failed + 1))
  fi
done <"$build/fuzz/fuzzers.txt"
echo "fuzz: $passed targets clean, $failed failing"
[ "$failed" -eq 0 ]
