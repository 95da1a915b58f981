#!/bin/bash
# msgshift among real FTN software: crashmail tosses a packet into a *.msg
# netmail area, some of the messages are marked received, msgshift moves them
# to a hold area, and crashmail reads a scratch copy of the hold area back and
# must find every moved message with its header and text intact.
# usage: crashmail_test.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: crashmail_test.sh BUILD_DIR}
msgshift=$(cd "$build" && pwd)/msgshift
[ -x "$msgshift" ] || { echo "crashmail_test: no msgshift in $build" >&2; exit 1; }
# 77: skipped, as CTest counts it.
command -v crashmail >/dev/null ||
  { echo "crashmail_test: SKIPPED: crashmail is not installed (Debian package crashmail)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/msgshift-crashmail-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# --- A small writer of FTS-0001 type 2 packets -----------------------------
# Every number is a 16-bit little-endian word.

word() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $((($1 >> 8) & 255)))"; }
zeros() { head -c "$1" /dev/zero; }

# The 58-byte packet header: origin node, destination node, date and time,
# baud, packet type 2, origin and destination net, product code and serial,
# password, origin and destination zone, fill.
packet_header() {  # ORIG_NODE DEST_NODE NET ZONE
  word "$1"; word "$2"
  word 2026; word 11; word 22; word 12; word 0; word 0  # Year, month from 0, day, time.
  word 0; word 2; word "$3"; word "$3"
  zeros 2; zeros 8; word "$4"; word "$4"; zeros 20
}

# A packed message: type 2, origin and destination node and net, attribute,
# cost, a 20-byte date, then to, from, subject and text, each ending in NUL.
packed_message() {  # ORIG_NODE DEST_NODE NET TO FROM SUBJECT TEXT
  word 2; word "$1"; word "$2"; word "$3"; word "$3"; word 0; word 0
  printf '22 Dec 26  12:00:00\0'
  printf '%s\0' "$4" "$5" "$6" "$7"
}

# --- Stored messages: fields by offset --------------------------------------

# The NUL-ended text of a field of WIDTH bytes at OFFSET.
field() {  # FILE OFFSET WIDTH
  dd if="$1" bs=1 skip="$2" count="$3" status=none | tr '\0' '\n' | head -n 1
}
message_text() { tail -c +191 "$1" | tr '\0' '\n' | head -n 1; }
# From, to, subject and date, then the text: what a reader shows of a message.
message_content() {
  printf 'from=%s\nto=%s\nsubject=%s\ndate=%s\ntext=%s' "$(field "$1" 0 36)" \
    "$(field "$1" 36 36)" "$(field "$1" 72 72)" "$(field "$1" 144 20)" "$(message_text "$1")"
}
attribute() { od -An -tu2 -j186 -N2 "$1" | tr -d ' '; }
set_attribute() {  # FILE VALUE
  word "$2" | dd of="$1" bs=1 seek=186 conv=notrunc status=none
}

# --- The system: crashmail tosses into netmail/, msgshift moves to hold/ ----

fido=$work/fido
mkdir -p "$fido"/{inbound,outbound,netmail,hold,bad,tmp}

prefs() {  # FILE AKA NETMAIL_DIR BAD_DIR BASE [EXTRA LINES...]
  local file=$1 aka=$2 netmail=$3 bad=$4 base=$5
  shift 5
  {
    echo "SYSOP \"Test Sysop\""
    echo "LOGFILE \"$base/crashmail.log\""
    echo "LOGLEVEL 3"
    echo "DUPEFILE \"$base/dupes\" 200"
    echo "DUPEMODE IGNORE"
    echo "INBOUND \"$base/inbound\""
    echo "OUTBOUND \"$base/outbound\""
    echo "TEMPDIR \"$base/tmp\""
    echo "CREATEPKTDIR \"$base/tmp\""
    echo "PACKETDIR \"$base/outbound\""
    echo "STATSFILE \"$base/stats\""
    echo "AKA $aka"
    printf '%s\n' "$@"
    echo "NETMAIL \"NETMAIL\" $aka MSG \"$netmail\""
    echo "AREA \"BAD\" $aka MSG \"$bad\""
  } >"$file"
}
prefs "$work/tosser.prefs" 2:200/1 "$fido/netmail" "$fido/bad" "$fido"

# Five netmails from 2:200/2 to the system at 2:200/1; one is long.
long_body=$(for i in $(seq 1 120); do printf 'Line %d of a long message.\r' "$i"; done)
{
  packet_header 2 1 200 2
  for i in 1 2 3 4 5; do
    body="Text of netmail $i.\rSecond line of netmail $i.\r"
    [ "$i" = 3 ] && body=$long_body
    packed_message 2 1 200 "Test Sysop" "Remote $i" "Netmail $i" \
      "$(printf '\001INTL 2:200/1 2:200/2\r')$body"
  done
  word 0
} >"$fido/inbound/0000cafe.pkt"

crashmail SETTINGS "$work/tosser.prefs" TOSS NOSECURITY >"$work/toss.out"
tossed=("$fido"/netmail/*.msg)
check "crashmail tossed the packet into five *.msg files" [ "${#tossed[@]}" = 5 ]

# Netmail 1, 3 and 4 are marked received (bit 2 of the attribute word).
mkdir -p "$work/received" "$work/unreceived"
for file in "${tossed[@]}"; do
  case $(field "$file" 72 72) in
    "Netmail 1" | "Netmail 3" | "Netmail 4")
      set_attribute "$file" $(($(attribute "$file") | 4))
      cp -p "$file" "$work/received/" ;;
    *) cp -p "$file" "$work/unreceived/" ;;
  esac
done
check "three messages marked received" [ "$(ls "$work/received" | wc -l)" = 3 ]

# A *.msg area keeps its first message for the tosser's own use and never
# reads 1.msg as mail, so the hold area starts out holding one.
zeros 190 >"$fido/hold/1.msg"
printf 'netmail\r\nhold\r\n' >"$fido/MSGSHIFT.CFG"
(cd "$fido" && "$msgshift") >"$work/msgshift.log"
tr -d '\r' <"$work/msgshift.log" >"$work/msgshift.txt"

check "msgshift ended with its closing report" \
  grep -q '^Finished  - elapsed time [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$' "$work/msgshift.txt"
check "msgshift reported three moves to HOLD\\2.MSG to HOLD\\4.MSG" \
  [ "$(grep -c '^Moving #[0-9]* to HOLD\\[234]\.MSG$' "$work/msgshift.txt")" = 3 ]
check "the hold area holds 1.msg and the lower-case 2.msg, 3.msg and 4.msg" \
  [ "$(cd "$fido/hold" && ls | sort | tr '\n' ' ')" = "1.msg 2.msg 3.msg 4.msg " ]

same_file_in() {  # FILE DIR: DIR holds a file with the same bytes and time
  local candidate
  for candidate in "$2"/*.msg; do
    if cmp -s "$1" "$candidate" && [ "$(stat -c %y "$1")" = "$(stat -c %y "$candidate")" ]; then
      return 0
    fi
  done
  return 1
}
for file in "$fido"/hold/[234].msg; do
  check "hold/$(basename "$file") is a received message, byte for byte, with its time" \
    same_file_in "$file" "$work/received"
done
for file in "$work"/received/*.msg; do
  check "received $(basename "$file") is gone from the netmail area" \
    [ ! -e "$fido/netmail/$(basename "$file")" ]
done
for file in "$work"/unreceived/*.msg; do
  check "unreceived $(basename "$file") stays in the netmail area unchanged" \
    cmp -s "$file" "$fido/netmail/$(basename "$file")"
done

# --- crashmail reads the hold area back -------------------------------------
# On a scratch copy, as a system at 2:200/9 whose scan exports every local,
# unsent netmail; a filter hands each message it reads to `cp` as a *.msg
# file (and then drops it, since the command succeeds).

reader=$work/reader
mkdir -p "$reader"/{inbound,outbound,bad,tmp,read}
cp -a "$fido/hold" "$reader/area"
for file in "$reader"/area/[234].msg; do
  set_attribute "$file" $((($(attribute "$file") & ~0x0008) | 0x0100))  # Not sent; local.
done
prefs "$work/reader.prefs" 2:200/9 "$reader/area" "$reader/bad" "$reader" \
  'ROUTE "*:*/*.*" "*:*/*.*" 2:200/9' \
  'FILTER SOURCE=EXPORTED' \
  "EXECUTE \"cp %m $reader/read/\""
crashmail SETTINGS "$work/reader.prefs" SCAN >"$work/scan.out"

read_back=("$reader"/read/*)
check "crashmail read three messages from the hold area" [ "${#read_back[@]}" = 3 ]
read_by_crashmail() {  # FILE: crashmail read a message with its content
  local wanted candidate
  wanted=$(message_content "$1")
  for candidate in "${read_back[@]}"; do
    [ "$(message_content "$candidate")" = "$wanted" ] && return 0
  done
  return 1
}
for file in "$work"/received/*.msg; do
  check "crashmail read \"$(field "$file" 72 72)\" back with header and text intact" \
    read_by_crashmail "$file"
done

if [ "$failures" -ne 0 ]; then
  echo "crashmail_test: $failures check(s) failed; logs:" >&2
  cat "$work/msgshift.txt" "$fido/crashmail.log" "$reader/crashmail.log" >&2 || true
  exit 1
fi
echo "crashmail_test: every check passed"
