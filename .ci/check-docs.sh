#!/bin/bash
# Checks what a user installs and reads: the manual pages render without a
# warning (and EXIT STATUS names every status), `cmake --install` puts the
# programs, the manual pages, the licence and the examples under the prefix,
# and the package cpack builds holds them, with the version of the Debian
# package.  .ci/package.sh checks the Debian source package.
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

for page in msgshift msgshift-write; do
  echo "check-docs: rendering docs/$page.1"
  # -P -cbou: plain text, without bold or underline made of backspaces.
  groff -man -ww -Tutf8 -P -cbou "docs/$page.1" >"$scratch/$page.txt" 2>"$scratch/warnings.txt"
  if [ -s "$scratch/warnings.txt" ]; then
    cat "$scratch/warnings.txt" >&2
    fail "the manual page $page.1 renders with warnings"
  fi
  grep -qx "SYNOPSIS" "$scratch/$page.txt" || fail "the rendered manual page $page.1 has no SYNOPSIS"
done
# Every exit status that --exit-status gives has its entry in EXIT STATUS.
exit_status=$(sed -n '/^EXIT STATUS$/,/^[A-Z][A-Z ]*$/p' "$scratch/msgshift.txt" | sed '1d;$d')
for status in 0 1 2 3 4 5; do
  grep -qE "^ {7}$status( |$)" <<<"$exit_status" ||
    fail "EXIT STATUS of msgshift.1 has no entry for $status"
done

echo "check-docs: cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for program in msgshift msgshift-write; do
  [ -x "$scratch/prefix/bin/$program" ] || fail "bin/$program not installed"
  [ -f "$scratch/prefix/share/man/man1/$program.1.gz" ] ||
    fail "share/man/man1/$program.1.gz not installed"
  gzip -dc "$scratch/prefix/share/man/man1/$program.1.gz" | cmp -s - "docs/$program.1" ||
    fail "the installed manual page is not docs/$program.1"
done
# The installed message writer makes a message that msgshift takes.
"$scratch/prefix/bin/msgshift-write" "$scratch/1.msg" --attr 4 --subject "Test" ||
  fail "the installed msgshift-write did not write a message"
[ "$(stat -c %s "$scratch/1.msg")" -eq 191 ] || fail "msgshift-write wrote no 190-byte header and end"
for example in MSGSHIFT.CFG.example msgshift.service msgshift.timer msgshift.path \
  msgshift.cron msgshift-hook.sh msgshift.sysusers msgshift.tmpfiles; do
  cmp -s "$scratch/prefix/share/doc/msgshift/examples/$example" \
    "$(find docs -name "$example" -print -quit)" ||
    fail "share/doc/msgshift/examples/$example not installed as it is in docs/"
done
[ -x "$scratch/prefix/share/doc/msgshift/examples/msgshift-hook.sh" ] ||
  fail "the hook is not installed executable"
cmp -s "$scratch/prefix/share/doc/msgshift/LICENSE" LICENSE || fail "share/doc/msgshift/LICENSE not installed"
[ "$("$scratch/prefix/bin/msgshift" --version)" = "msgshift 1.1" ] ||
  fail "the installed msgshift does not answer --version"

echo "check-docs: cpack -G DEB"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
debs=("$scratch"/package/msgshift_*.deb)
[ -f "${debs[0]}" ] || fail "no .deb was built"
dpkg-deb -c "${debs[0]}" >"$scratch/contents.txt"
# The version of the Debian package, so that either package replaces the other.
debian_version=$(sed -n '1s/^msgshift (\([^)]*\)).*/\1/p' debian/changelog)
[ "$(dpkg-deb -f "${debs[0]}" Version)" = "$debian_version" ] ||
  fail "cpack's package is version $(dpkg-deb -f "${debs[0]}" Version), debian/changelog's $debian_version"
for wanted in ./usr/bin/msgshift ./usr/share/man/man1/msgshift.1.gz \
  ./usr/bin/msgshift-write ./usr/share/man/man1/msgshift-write.1.gz; do
  awk '{print $6}' "$scratch/contents.txt" | grep -qx -- "$wanted" ||
    { cat "$scratch/contents.txt" >&2; fail "the package does not hold $wanted"; }
done
echo "check-docs: $(basename "${debs[0]}") holds:"
awk '{print "  " $6}' "$scratch/contents.txt"
echo "check-docs: all checks passed"
