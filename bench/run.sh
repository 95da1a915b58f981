#!/bin/sh
# Runs the benchmark: msgbench on a journaled ext4 (as root), a disk-backed
# directory and a tmpfs directory, in that order, with relative and with
# absolute paths in MSGSHIFT.CFG, and the system calls per message counted by
# strace on each place (left out, with a word, when strace is not installed:
# apt-get install strace).
# usage: bench/run.sh BUILD_DIR [SIZES [RUNS]]
#   SIZES  message counts, comma-separated (default 1000,4000,16000)
#   RUNS   runs of each program per size, configuration and place (default 5;
#          on tmpfs, where runs are short and spread the most, BENCH_TMPFS_RUNS,
#          by default three times RUNS)
# BENCH_TMPFS and BENCH_DISK choose the places (default /dev/shm, and the
# first of /var/tmp/msgshift-bench, BUILD_DIR/bench-disk and /tmp/msgshift-bench
# that is not in memory and short enough for the configured paths);
# BENCH_COUNT_N the size at which the calls and instructions are counted
# (default the largest size, at most 4000). BENCH_CALLGRIND=1 counts the
# user-space instructions per message with valgrind's callgrind too (a
# note, and no count, when valgrind is not installed).
# As root, with mkfs.ext4 and loop devices at hand, it also measures on an
# ext4 file system with a journal, as mkfs.ext4 makes one by default, in an
# image file on the disk: the disk-backed directory may sit on a file system
# made otherwise (this machine's root has no journal, and there the kernel's
# search for a free inode, not the program, sets the time). BENCH_JOURNALED=0
# leaves it out; BENCH_JOURNALED_DISK names such a directory instead.
set -eu
build=$1
sizes=${2:-1000,4000,16000}
runs=${3:-5}

fs_type() { stat -f -c %T "$1" 2>/dev/null || echo missing; }

tmpfs=${BENCH_TMPFS:-/dev/shm}
in_memory=""
if [ "$(fs_type "$tmpfs")" = tmpfs ]; then
  in_memory="--tmpfs $tmpfs"
else
  echo "bench: $tmpfs is not a tmpfs; measuring on disk only" >&2
fi
places=""

disk=${BENCH_DISK:-}
if [ -z "$disk" ]; then
  # The deepest configured path is the place plus 34 characters, and a
  # configured path may have at most 66.
  for candidate in /var/tmp/msgshift-bench "$build/bench-disk" /tmp/msgshift-bench; do
    [ ${#candidate} -le 32 ] || continue
    mkdir -p "$candidate" 2>/dev/null || continue
    case $(fs_type "$candidate") in
      tmpfs|ramfs) ;;
      *) disk=$candidate; break ;;
    esac
  done
fi
if [ -n "$disk" ]; then
  mkdir -p "$disk"
else
  echo "bench: no disk-backed directory found; measuring on tmpfs only" >&2
fi
[ -n "$disk$in_memory" ] || { echo "bench: nowhere to measure" >&2; exit 1; }

# A journaled ext4 in a sparse image file beside the disk-backed directory,
# with an inode for every 4 KiB: every run's files are kept until the end.
journaled=${BENCH_JOURNALED_DISK:-}
image=""
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
  if [ -n "$image" ]; then rm -f "$image"; fi
}
# The benchmark's own exit status is the script's, whatever the clean-up does.
trap 'status=$?; cleanup || true; exit $status' EXIT
trap 'exit 130' INT TERM
if [ -z "$journaled" ] && [ "${BENCH_JOURNALED:-1}" != 0 ] && [ -n "$disk" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v mkfs.ext4 >/dev/null; then
    echo "bench: not root or no mkfs.ext4: no journaled ext4 measured" >&2
  else
    image=$disk.img
    mounted=$disk-j
    if rm -f "$image" && truncate -s 16G "$image" &&
        mkfs.ext4 -q -F -i 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image" &&
        mkdir -p "$mounted" &&
        mount -o loop "$image" "$mounted" 2>/dev/null; then
      journaled=$mounted
    else
      echo "bench: cannot make and mount an ext4 image in $image: no journaled ext4 measured" >&2
      rmdir "$mounted" 2>/dev/null || true
      mounted=""
    fi
  fi
fi
# The journaled ext4 first, then the disk, then tmpfs.
[ -z "$journaled" ] || places="--journaled-disk $journaled"
[ -z "$disk" ] || places="$places --disk $disk"
places="$places $in_memory"

counting=""
if strace_bin=$(command -v strace); then
  counting="--strace $strace_bin"
else
  echo "bench: strace is not installed (apt-get install strace): system calls per message" \
    "are not counted" >&2
fi
if [ "${BENCH_CALLGRIND:-0}" != 0 ]; then
  if valgrind_bin=$(command -v valgrind); then
    counting="$counting --callgrind $valgrind_bin"
  else
    echo "bench: valgrind is not installed (apt-get install valgrind): instructions per" \
      "message are not counted" >&2
  fi
fi
[ -z "${BENCH_COUNT_N:-}" ] || counting="$counting --count-size $BENCH_COUNT_N"
rounds="--runs $runs"
[ -z "${BENCH_TMPFS_RUNS:-}" ] || rounds="$rounds --tmpfs-runs $BENCH_TMPFS_RUNS"

# shellcheck disable=SC2086
"$build/bench/msgbench" --msgshift "$build/msgshift" \
  --baseline "$build/bench/msgshift-baseline" --data "$build/bench/benchdata" \
  --sizes "$sizes" $rounds $places $counting
