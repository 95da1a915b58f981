#!/bin/sh
# The system calls of one run of msgshift and of the baseline on the same
# benchmark data (half of the messages received), counted by strace, call by
# call: calls per message, and how often each directory was read to its end.
# msgbench (make bench) counts stays and moves apart; this shows one mixed run.
# usage: bench/syscalls.sh BUILD_DIR [N [relative|absolute]]
#   N messages, default 1000; MSGSHIFT.CFG naming netmail and hold as
#   relative paths (the default) or as absolute ones
set -eu
build=$(cd "$1" && pwd)
n=${2:-1000}
paths=${3:-relative}
command -v strace >/dev/null || { echo "syscalls.sh: needs strace" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/msgshift-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/benchdata" "$work/data" "$n"

# A fresh copy of the data in $work/run. The pause makes its directories older
# than a tick of the file system's clock, as the data a run finds usually are:
# names read in the tick of a change are read once more to be sure of them.
fresh_copy() {
  rm -rf "$work/run"
  cp -a "$work/data" "$work/run"
  if [ "$paths" = absolute ]; then
    printf '%s\r\n%s\r\n' "$work/run/netmail" "$work/run/hold" >"$work/run/MSGSHIFT.CFG"
  fi
  sleep 0.1
}

# Runs "$@" in fresh copies of the data; leaves the counts in $work/$label.*
trace() {
  label=$1
  shift
  fresh_copy
  (cd "$work/run" && strace -f -c -U calls,name -o "$work/$label.count" "$@" >/dev/null)
  fresh_copy
  (cd "$work/run" && strace -f -y -e trace=getdents64 -o "$work/$label.reads" "$@" >/dev/null)
}
trace msgshift "$build/msgshift"
trace baseline "$build/bench/msgshift-baseline"

echo "System calls for N=$n messages ($((n / 2)) received, $paths paths), per message (start-up calls left in):"
printf '  %-16s %10s %10s\n' call msgshift baseline
awk -v n="$n" '
  FNR == 1 { file++ }
  $1 ~ /^[0-9]+$/ && $2 != "total" { calls[$2, file] = $1; names[$2] = 1 }
  END {
    for (name in names) {
      total1 += calls[name, 1]; total2 += calls[name, 2]
      if (calls[name, 1] < n / 20 && calls[name, 2] < n / 20) continue
      printf "  %-16s %10.2f %10.2f\n", name, calls[name, 1] / n, calls[name, 2] / n
    }
    printf "  %-16s %10.2f %10.2f\n", "all", total1 / n, total2 / n
  }' "$work/msgshift.count" "$work/baseline.count" | sort -k2,2nr -k3,3nr -k1,1

for label in msgshift baseline; do
  echo "Directory reads of $label (getdents64 to the end), by directory:"
  grep ' = 0$' "$work/$label.reads" | sed 's/.*getdents64([0-9]*<\([^>]*\)>.*/\1/' |
    sed "s|^$work/run|.|" | sort | uniq -c | sed 's/^ */  /'
done
