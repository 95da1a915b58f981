#!/bin/sh
# What group commit's barrier buys and costs, on a journaled ext4 made as
# mkfs.ext4 makes one, in an image file mounted for the purpose (as root):
#  bounds  msgshift --sync=batch against --sync=each on N = 16, 64, 256 and
#          1024 messages, all of them received (msgshift's bound of a batch is
#          fixed at 4096 messages: each N is one batch); and the guarded
#          baseline's batches of 16, 64, 256 and 1024 messages at N = 4000
#          (half received), with msgshift's two modes beside them;
#  dirty   what a syncfs costs another program with unsynced data on the same
#          file system: msgshift at N = 4000 (half received) with --sync=batch
#          and --sync=each, (a) after a writer has left DIRTY_MIB of unsynced
#          data there (dd, buffered): msgshift's time and the dirty data the
#          kernel still held after the run (Dirty in /proc/meminfo); (b) while
#          a writer writes DIRTY_MIB and fsyncs it at its end (dd conv=fsync),
#          started with msgshift: both times; and each writer without msgshift.
# Every mode takes its turn in each round; medians of RUNS rounds, in ms.
# usage: bench/sync_cost.sh BUILD_DIR [RUNS [DIRTY_MIB]]   (defaults 5 and 200)
# SYNC_COST_DIR: where the image goes (default /var/tmp/msgshift-sync).
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
dirty_mib=${3:-200}
place=${SYNC_COST_DIR:-/var/tmp/msgshift-sync}
msgshift=$build/msgshift
baseline=$build/bench/msgshift-baseline
benchdata=$build/bench/benchdata
[ "$(id -u)" = 0 ] || { echo "sync_cost.sh: needs root (mount)" >&2; exit 1; }

image=$place.img
mnt=$place-j
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mnt" && rmdir "$mnt"; fi
  rm -f "$image"
}
trap 'status=$?; cleanup || true; exit $status' EXIT
trap 'exit 130' INT TERM
rm -f "$image"
truncate -s 8G "$image"
mkfs.ext4 -q -F -i 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image"
mkdir -p "$mnt"
mount -o loop "$image" "$mnt"
mounted=yes
mkdir "$mnt/data" "$mnt/aside"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
dirty_kib() { awk '/^Dirty:/ { print $2 }' /proc/meminfo; }

# A fresh copy of the data set $1 in $mnt/run, written back before the clock.
fresh() {
  [ ! -e "$mnt/run" ] || mv "$mnt/run" "$mnt/aside/$(date +%s%N)"
  cp -a "$mnt/data/$1" "$mnt/run"
  sync -f "$mnt"
}

# Runs "$@" in $mnt/run; prints its time in ms. Fails unless every received
# message has left the netmail directory.
timed() {
  start=$(now_ms)
  (cd "$mnt/run" && "$@" >/dev/null)
  end=$(now_ms)
  left=$(ls -A "$mnt/run/netmail" | wc -l)
  [ "$left" -eq "$expect_left" ] || { echo "sync_cost.sh: $* left $left messages" >&2; exit 1; }
  echo $((end - start))
}

# $1 data set, then the labels and commands of the modes: "label|command".
# Prints one median line per mode.
turns() {
  set_name=$1
  shift
  for mode in "$@"; do : >"$mnt/times.${mode%%|*}"; done
  round=0
  while [ $round -lt "$runs" ]; do
    for mode in "$@"; do
      fresh "$set_name"
      # shellcheck disable=SC2086
      timed ${mode#*|} >>"$mnt/times.${mode%%|*}"
    done
    round=$((round + 1))
  done
  for mode in "$@"; do
    printf '  %-28s %10s\n' "${mode%%|*}" "$(median <"$mnt/times.${mode%%|*}")"
    rm -f "$mnt/times.${mode%%|*}"
  done
}

echo "sync_cost: journaled ext4 in $image; medians of $runs rounds, ms"
echo
echo "msgshift's batch against its per-message mode, all messages received:"
for n in 16 64 256 1024; do
  "$benchdata" "$mnt/data/all-$n" "$n" all
  expect_left=0
  echo " N=$n:"
  turns "all-$n" "batch|$msgshift --sync=batch" "each|$msgshift --sync=each"
done

echo
echo "The guarded baseline's bound of a batch, N=4000, half received:"
"$benchdata" "$mnt/data/half-4000" 4000 half
expect_left=2000
turns half-4000 "guarded --batch 16|$baseline --batch 16" \
  "guarded --batch 64|$baseline --batch 64" "guarded --batch 256|$baseline --batch 256" \
  "guarded --batch 1024|$baseline --batch 1024" "guarded (each)|$baseline --guarded" \
  "msgshift --sync=batch|$msgshift --sync=batch" "msgshift --sync=each|$msgshift --sync=each"

# (a) unsynced data left by another program just before the run.
echo
echo "(a) after a writer left $dirty_mib MiB unsynced on the same file system, N=4000:"
printf '  %-28s %10s %22s\n' mode "msgshift ms" "Dirty KiB after run"
expect_left=2000
for mode in none batch each; do : >"$mnt/times.$mode"; : >"$mnt/dirty.$mode"; done
round=0
while [ $round -lt "$runs" ]; do
  for mode in none batch each; do
    fresh half-4000
    sync_mode=$mode
    if [ $mode = none ]; then
      sync_mode="batch"
    else
      dd if=/dev/zero of="$mnt/dirty" bs=1M count="$dirty_mib" status=none
    fi
    timed "$msgshift" --sync=$sync_mode >>"$mnt/times.$mode"
    dirty_kib >>"$mnt/dirty.$mode"
    rm -f "$mnt/dirty"
    sync -f "$mnt"
  done
  round=$((round + 1))
done
for mode in none batch each; do
  label="--sync=$mode"
  [ $mode != none ] || label="--sync=batch, nothing dirty"
  printf '  %-28s %10s %22s\n' "$label" "$(median <"$mnt/times.$mode")" \
    "$(median <"$mnt/dirty.$mode")"
done

echo
echo "(b) a writer of $dirty_mib MiB that fsyncs at its end, started with msgshift, N=4000:"
printf '  %-28s %10s %12s\n' mode "msgshift ms" "writer ms"
for mode in alone batch each; do : >"$mnt/times.$mode"; : >"$mnt/writer.$mode"; done
round=0
while [ $round -lt "$runs" ]; do
  for mode in alone batch each; do
    fresh half-4000
    (
      start=$(now_ms)
      dd if=/dev/zero of="$mnt/dirty" bs=1M count="$dirty_mib" conv=fsync status=none
      echo $(($(now_ms) - start)) >>"$mnt/writer.$mode"
    ) &
    writer=$!
    if [ $mode != alone ]; then timed "$msgshift" --sync=$mode >>"$mnt/times.$mode"; fi
    wait $writer
    rm -f "$mnt/dirty"
    sync -f "$mnt"
  done
  round=$((round + 1))
done
for mode in alone batch each; do
  shown=-
  [ $mode = alone ] || shown=$(median <"$mnt/times.$mode")
  label="--sync=$mode"
  [ $mode != alone ] || label="writer alone"
  printf '  %-28s %10s %12s\n' "$label" "$shown" "$(median <"$mnt/writer.$mode")"
done
