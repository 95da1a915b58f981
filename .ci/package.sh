#!/bin/bash
# Builds the Debian package the way a sysop or a distribution would
# (dpkg-buildpackage -us -uc -b, in a scratch copy of the tree, so that the
# checkout gets no build litter), then checks what it built: lintian reports
# no error and no warning, the binary carries the hardening of
# dpkg-buildflags, the package holds the program, the manual page, the
# copyright, the changelog and the examples, the example systemd units verify
# (where systemd-analyze exists), and the example hook works.
# usage: package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

need=()
command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
command -v dh >/dev/null || need+=(debhelper)
command -v lintian >/dev/null || need+=(lintian)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v readelf >/dev/null || need+=(binutils)
if [ ${#need[@]} -gt 0 ]; then
  echo "package: installing ${need[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/msgshift-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/msgshift

# The tree as git sees it: tracked and new files, without what .gitignore
# leaves out (build directories, the sample) and without deleted files.
echo "package: copying the tree to $src"
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done < <(git ls-files -z --cached --others --exclude-standard) |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude=./sample --exclude=./obj-* -cf - . | tar -xf - -C "$src"
fi

echo "package: dpkg-buildpackage -us -uc -b"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (the end of its log is above)"
fi
version=$(cd "$src" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
deb=$work/msgshift_${version}_${arch}.deb
changes=$work/msgshift_${version}_${arch}.changes
[ -f "$deb" ] || fail "no $(basename "$deb") was built"
echo "package: built $(basename "$deb")"

# Every source file of the program is compiled with the hardening flags.
compiles=$(grep -E -- ' -c [^ ]*/src/[^ ]*\.cc$' "$work/build.log" || true)
[ -n "$compiles" ] || fail "no compile command of src/ found in the build log"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -O2; do
  if grep -v -q -F -- " $flag " <<<"$compiles"; then
    grep -v -F -- " $flag " <<<"$compiles" | head -n 3 >&2
    fail "a source file of the program was compiled without $flag"
  fi
done

echo "package: lintian --pedantic -I"
lintian --pedantic -I "$changes" >"$work/lintian.txt" 2>&1 || true
grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" || true
if grep -E -q '^[EW]: |hardening-' "$work/lintian.txt"; then
  fail "lintian reports an error, a warning or a hardening tag"
fi
if ! lintian "$changes" >/dev/null 2>&1; then
  fail "lintian did not run to its end"
fi

echo "package: contents"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents.txt"
sed 's/^/  /' "$work/contents.txt"
doc=./usr/share/doc/msgshift
for wanted in ./usr/bin/msgshift ./usr/share/man/man1/msgshift.1.gz \
  $doc/copyright $doc/changelog.Debian.gz $doc/README.md.gz \
  $doc/examples/MSGSHIFT.CFG.example $doc/examples/msgshift.service \
  $doc/examples/msgshift.timer $doc/examples/msgshift.path \
  $doc/examples/msgshift.cron $doc/examples/msgshift-hook.sh; do
  grep -qxF -- "$wanted" "$work/contents.txt" || fail "the package does not hold $wanted"
done
if grep -E '^\./(etc|lib|usr/lib)/systemd/' "$work/contents.txt"; then
  fail "the package installs systemd units: they are examples only"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
gzip -dc "$root/usr/share/man/man1/msgshift.1.gz" | cmp -s - docs/msgshift.1 ||
  fail "the packaged manual page is not docs/msgshift.1"
cmp -s "$root/usr/share/doc/msgshift/copyright" debian/copyright ||
  fail "the packaged copyright is not debian/copyright"
cmp -s "$root/usr/share/doc/msgshift/examples/MSGSHIFT.CFG.example" docs/MSGSHIFT.CFG.example ||
  fail "the packaged example configuration is not docs/MSGSHIFT.CFG.example (line ends?)"
[ "$("$root/usr/bin/msgshift" --version)" = "msgshift ${version%-*}" ] ||
  fail "the packaged msgshift does not answer --version with msgshift ${version%-*}"
maintainer=$(sed -n 's/^Maintainer: *//p' debian/control)
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "the package's Maintainer is not that of debian/control"

echo "package: hardening of usr/bin/msgshift"
bin=$root/usr/bin/msgshift
# Read whole first: grep -q would end a pipe early, which pipefail reports.
elf_header=$(readelf -hW "$bin")
elf_segments=$(readelf -lW "$bin")
elf_dynamic=$(readelf -dW "$bin")
elf_symbols=$(readelf --dyn-syms -W "$bin")
grep -q 'Type: *DYN' <<<"$elf_header" || fail "msgshift is not a position-independent executable"
grep -q 'GNU_RELRO' <<<"$elf_segments" || fail "msgshift has no read-only relocations (relro)"
grep -E -q '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <<<"$elf_dynamic" ||
  fail "msgshift is not linked with immediate binding (bindnow)"
grep -q '__stack_chk_fail' <<<"$elf_symbols" || fail "msgshift has no stack protector"
echo "  PIE, relro, bindnow, stack protector; compiled with -D_FORTIFY_SOURCE=2"

examples=$root/usr/share/doc/msgshift/examples
if command -v systemd-analyze >/dev/null; then
  echo "package: systemd-analyze verify (the units as packaged, the binary and manual page from the package)"
  mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
  cp -a /lib/systemd/system "$root/usr/lib/systemd/"
  cp "$examples"/msgshift.{service,timer,path} "$root/etc/systemd/system/"
  # verify exits 0 after a mere warning (an unknown setting, a bad value):
  # anything it prints fails the check.
  if ! (cd "$root/etc/systemd/system" && MANPATH=$root/usr/share/man \
    systemd-analyze verify --root="$root" msgshift.service msgshift.timer msgshift.path) \
    >"$work/verify.txt" 2>&1 || [ -s "$work/verify.txt" ]; then
    cat "$work/verify.txt" >&2
    fail "systemd-analyze verify does not accept the example units"
  fi
  echo "  msgshift.service msgshift.timer msgshift.path: verified, nothing reported"
else
  echo "package: systemd-analyze not found: the example units were NOT verified (skipped)"
fi

echo "package: the example hook"
hook=$examples/msgshift-hook.sh
sh -n "$hook" || fail "the example hook is not a valid shell script"
grep -q -- '--exit-status' "$examples/msgshift.cron" || fail "the crontab example does not use --exit-status"
spool=$work/spool
mkdir -p "$spool/netmail" "$spool/hold"
# A real run of the packaged program through the hook: one received message.
printf 'netmail\r\nhold\r\n' >"$spool/MSGSHIFT.CFG"
head -c 190 /dev/zero | tr '\0' 'x' >"$spool/netmail/1.msg"
printf '\004\000\000\000' | dd of="$spool/netmail/1.msg" bs=1 seek=186 conv=notrunc status=none
status=0
MSGSHIFT_CFG_DIR=$spool MSGSHIFT_LOG=$work/hook.log MSGSHIFT=$bin sh "$hook" 2>"$work/hook.err" ||
  status=$?
[ "$status" -eq 0 ] || { cat "$work/hook.err" >&2; fail "the hook exited $status after a normal run"; }
[ -f "$spool/hold/1.msg" ] && [ ! -e "$spool/netmail/1.msg" ] ||
  fail "the hook's run did not move netmail/1.msg to hold/1.msg"
hook_log=$(tr -d '\r' <"$work/hook.log")
grep -qx 'Moving #1 to HOLD\\1.MSG' <<<"$hook_log" ||
  fail "the hook did not keep the console log"
[ ! -s "$work/hook.err" ] || { cat "$work/hook.err" >&2; fail "the hook wrote to standard error after a normal run"; }
# The statuses a run can end with, from a stand-in that ends as told.
cat >"$work/stand-in" <<'EOF'
#!/bin/sh
printf 'last line of the run\r\n'
exit "$STAND_IN_STATUS"
EOF
chmod +x "$work/stand-in"
for want in 1 2; do
  status=0
  STAND_IN_STATUS=$want MSGSHIFT_CFG_DIR=$spool MSGSHIFT_LOG=$work/hook.log MSGSHIFT=$work/stand-in \
    sh "$hook" 2>"$work/hook.err" || status=$?
  [ "$status" -eq "$want" ] || fail "the hook exited $status when msgshift exited $want"
  grep -q '^msgshift-hook: ' "$work/hook.err" || fail "the hook said nothing on standard error after exit status $want"
  if [ "$want" -eq 1 ]; then
    grep -qx 'last line of the run' "$work/hook.err" || fail "the hook did not show the end of the log after a report"
  fi
done
echo "  a normal run exits 0 quietly; exit status 1 and 2 are handed on and said on standard error"

echo "package: all checks passed: $(basename "$deb"), lintian clean"
