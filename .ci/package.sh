#!/bin/bash
# Builds the Debian package the way a sysop or a distribution would
# (dpkg-buildpackage -us -uc -b, in a scratch copy of the tree, so that the
# checkout gets no build litter), then checks what it built: lintian reports
# no error and no warning, the binary carries the hardening of
# dpkg-buildflags, the package holds the program, the manual page, the
# copyright, the changelog and the examples, the example systemd units verify
# (where systemd-analyze exists), the sysusers.d and tmpfiles.d examples make
# the user and the directories that the examples use, the build leaves only
# what .gitignore covers, and the example hook works.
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
command -v hardening-check >/dev/null || need+=(devscripts)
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

(cd "$src" && find . -mindepth 1 | sort) >"$work/tree-before.txt"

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

# What the build left in the tree is what .gitignore leaves out: each new
# path whose parent was there before (a new directory as DIR/).
(cd "$src" && find . -mindepth 1 | sort) >"$work/tree-after.txt"
comm -13 "$work/tree-before.txt" "$work/tree-after.txt" | sed 's|^\./||' |
  while IFS= read -r path; do
    parent=$(dirname -- "$path")
    if [ "$parent" = . ] || grep -qxF -- "./$parent" "$work/tree-before.txt"; then
      if [ -d "$src/$path" ]; then echo "$path/"; else echo "$path"; fi
    fi
  done >"$work/left.txt"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # check-ignore exits 1 when it finds no path ignored; its lines tell.
  unignored=$({ git check-ignore --no-index --verbose --non-matching --stdin <"$work/left.txt" ||
    true; } | sed -n 's/^::[[:space:]]*//p')
  [ -z "$unignored" ] ||
    fail "the package build leaves paths that .gitignore does not cover:" $unignored
  echo "  the build left $(wc -l <"$work/left.txt") paths in the tree, all in .gitignore"
fi

# Both packages carry one version: cpack takes its revision from debian/changelog.
cmake_version=$(sed -n 's/^project(msgshift VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ "$cmake_version" = "${version%-*}" ] ||
  fail "debian/changelog is at $version, CMakeLists.txt at $cmake_version"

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
  ./usr/bin/msgshift-write ./usr/share/man/man1/msgshift-write.1.gz \
  $doc/copyright $doc/changelog.Debian.gz $doc/README.md.gz \
  $doc/examples/MSGSHIFT.CFG.example $doc/examples/msgshift.service \
  $doc/examples/msgshift.timer $doc/examples/msgshift.path \
  $doc/examples/msgshift.cron $doc/examples/msgshift-hook.sh \
  $doc/examples/msgshift.sysusers $doc/examples/msgshift.tmpfiles; do
  grep -qxF -- "$wanted" "$work/contents.txt" || fail "the package does not hold $wanted"
done
if grep -E '^\./(etc|lib|usr/lib)/systemd/' "$work/contents.txt"; then
  fail "the package installs systemd units: they are examples only"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
for page in msgshift msgshift-write; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "docs/$page.1" ||
    fail "the packaged manual page $page.1 is not docs/$page.1"
done
hook_mode=$(stat -c %a "$root/usr/share/doc/msgshift/examples/msgshift-hook.sh")
[ "$hook_mode" = 755 ] || fail "the packaged hook has mode $hook_mode, not 755"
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
if command -v hardening-check >/dev/null; then
  # What the README says of the binary, as hardening-check sees it.
  hardening=$(hardening-check "$bin" || true)
  sed 's/^/  /' <<<"$hardening"
  for line in 'Position Independent Executable: yes' 'Stack protected: yes' \
    'Read-only relocations: yes' 'Immediate binding: yes' \
    'Fortify Source functions: no, only unprotected functions found!'; do
    grep -qF -- "$line" <<<"$hardening" ||
      fail "hardening-check no longer says \"$line\": the README and the lintian override say so"
  done
fi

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

if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  echo "package: the sysusers.d and tmpfiles.d examples, applied to a scratch root"
  setup=$work/setup-root
  mkdir -p "$setup/etc/sysusers.d" "$setup/etc/tmpfiles.d"
  cp "$examples/msgshift.sysusers" "$setup/etc/sysusers.d/msgshift.conf"
  cp "$examples/msgshift.tmpfiles" "$setup/etc/tmpfiles.d/msgshift.conf"
  systemd-sysusers --root="$setup" >"$work/setup.txt" 2>&1 ||
    { cat "$work/setup.txt" >&2; fail "systemd-sysusers refuses the example"; }
  systemd-tmpfiles --create --root="$setup" >>"$work/setup.txt" 2>&1 ||
    { cat "$work/setup.txt" >&2; fail "systemd-tmpfiles refuses the example"; }
  ftn_uid=$(awk -F: '$1 == "ftn" {print $3}' "$setup/etc/passwd")
  [ -n "$ftn_uid" ] || fail "the sysusers.d example makes no user ftn"
  for dir in var/spool/ftn/netmail var/spool/ftn/hold var/log/ftn; do
    [ "$(stat -c %u "$setup/$dir")" = "$ftn_uid" ] || fail "the tmpfiles.d example makes no /$dir of ftn"
  done
  # The paths of the example configuration are the directories made here.
  for dir in $(tr -d '\r' <"$examples/MSGSHIFT.CFG.example" | head -n 2 | awk '{print $1}'); do
    [ -d "$setup$dir" ] || fail "the example configuration names $dir, which the tmpfiles.d example does not make"
  done
  grep -q -- '-C /etc/ftn' "$examples/msgshift.service" || fail "the unit does not run msgshift -C /etc/ftn"
  grep -q -- '-C /etc/ftn' "$examples/msgshift.cron" || fail "the crontab line does not run msgshift -C /etc/ftn"
  echo "  the user ftn and its directories made; the example configuration names them"
else
  echo "package: systemd-sysusers or systemd-tmpfiles not found: their examples were NOT applied (skipped)"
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
for want in 1 2 3 4 5; do
  status=0
  STAND_IN_STATUS=$want MSGSHIFT_CFG_DIR=$spool MSGSHIFT_LOG=$work/hook.log MSGSHIFT=$work/stand-in \
    sh "$hook" 2>"$work/hook.err" || status=$?
  [ "$status" -eq "$want" ] || fail "the hook exited $status when msgshift exited $want"
  grep -q '^msgshift-hook: ' "$work/hook.err" || fail "the hook said nothing on standard error after exit status $want"
  if [ "$want" -eq 1 ]; then
    grep -qx 'last line of the run' "$work/hook.err" || fail "the hook did not show the end of the log after a report"
  fi
done
# The hook's own failures, apart from every status msgshift gives.
hook_own() { # WANT: runs the hook with the rest as its environment
  local want=$1 status=0
  shift
  env "$@" sh "$hook" 2>"$work/hook.err" || status=$?
  [ "$status" -eq "$want" ] || fail "the hook exited $status, not $want, with $*"
  grep -q '^msgshift-hook: .*msgshift was not run' "$work/hook.err" ||
    fail "the hook did not say why it did not run msgshift, with $*"
}
hook_own 64 MSGSHIFT_CFG_DIR=$spool MSGSHIFT_LOG=$work/no-such-dir/hook.log MSGSHIFT=$bin
hook_own 65 MSGSHIFT_CFG_DIR=$spool MSGSHIFT_LOG=$work/hook.log MSGSHIFT=$work/no-such-program
hook_own 66 MSGSHIFT_CFG_DIR=$work/no-such-dir MSGSHIFT_LOG=$work/hook.log MSGSHIFT=$bin
echo "  a normal run exits 0 quietly; exit statuses 1 to 5 are handed on and said on standard error;"
echo "  the hook's own failures exit 64, 65 and 66"

echo "package: all checks passed: $(basename "$deb"), lintian clean"
