#!/bin/bash
# Checks what a user installs and reads: the manual page renders without a
# warning, `cmake --install` puts the binary, the manual page, the licence and
# the examples under the prefix, and the package cpack builds holds the binary
# and the manual page.  .ci/package.sh checks the Debian source package.
# usage: check-docs.sh BUILD_DIR   (a configured and built build directory)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: check-docs.sh BUILD_DIR}
# 77: skipped, as CTest counts it.
for tool in groff gzip dpkg-deb cpack; do
  command -v "$tool" >/dev/null ||
    { echo "check-docs: SKIPPED: $tool is not installed"; exit 77; }
done
build=$(cd "$build" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/msgshift-docs-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-docs: $*" >&2
  exit 1
}

echo "check-docs: rendering docs/msgshift.1"
# -P -cbou: plain text, without bold or underline made of backspaces.
groff -man -ww -Tutf8 -P -cbou docs/msgshift.1 >"$scratch/page.txt" 2>"$scratch/warnings.txt"
if [ -s "$scratch/warnings.txt" ]; then
  cat "$scratch/warnings.txt" >&2
  fail "the manual page renders with warnings"
fi
grep -qx "SYNOPSIS" "$scratch/page.txt" || fail "the rendered manual page has no SYNOPSIS"

echo "check-docs: cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/msgshift" ] || fail "bin/msgshift not installed"
[ -f "$scratch/prefix/share/man/man1/msgshift.1.gz" ] || fail "share/man/man1/msgshift.1.gz not installed"
gzip -dc "$scratch/prefix/share/man/man1/msgshift.1.gz" | cmp -s - docs/msgshift.1 ||
  fail "the installed manual page is not docs/msgshift.1"
for example in MSGSHIFT.CFG.example msgshift.service msgshift.timer msgshift.path \
  msgshift.cron msgshift-hook.sh; do
  cmp -s "$scratch/prefix/share/doc/msgshift/examples/$example" \
    "$(find docs -name "$example" -print -quit)" ||
    fail "share/doc/msgshift/examples/$example not installed as it is in docs/"
done
cmp -s "$scratch/prefix/share/doc/msgshift/LICENSE" LICENSE || fail "share/doc/msgshift/LICENSE not installed"
[ "$("$scratch/prefix/bin/msgshift" --version)" = "msgshift 1.1" ] ||
  fail "the installed msgshift does not answer --version"

echo "check-docs: cpack -G DEB"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
debs=("$scratch"/package/msgshift_*.deb)
[ -f "${debs[0]}" ] || fail "no .deb was built"
dpkg-deb -c "${debs[0]}" >"$scratch/contents.txt"
for wanted in ./usr/bin/msgshift ./usr/share/man/man1/msgshift.1.gz; do
  awk '{print $6}' "$scratch/contents.txt" | grep -qx -- "$wanted" ||
    { cat "$scratch/contents.txt" >&2; fail "the package does not hold $wanted"; }
done
echo "check-docs: $(basename "${debs[0]}") holds:"
awk '{print "  " $6}' "$scratch/contents.txt"
echo "check-docs: all checks passed"
