#!/usr/bin/env bash
# Checks the release artefacts that scripts/release.sh wrote to a directory (build/dist by
# default):
#   - every NAME.sha256 matches its file;
#   - the binary is static (no DT_NEEDED, no PT_INTERP), stripped (no symbol table), names its
#     debugging file in .gnu_debuglink with the same build ID, and prints its usage text;
#   - the tarball holds the binary (the same bytes), both manual pages, the example configuration
#     and the copyright file, and nothing else; both pages render;
#   - the RPM lists the same files at the Debian package's places (rpm -qlp), its digests hold
#     (rpm -K), and installed with rpm --root into an empty root, the binary there prints its
#     usage text, run chrooted.
#
#   scripts/release-check.sh [DIR]
# Needs root for the chroot (and rpm, man-db, binutils: scripts/install-deps.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-build/dist}")
fail() {
  echo "release-check: $*" >&2
  exit 1
}
version=$(sed -n 's/^project(vexa-rule-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="vexa-rule-update-$version-linux-x86_64"
bin="$dir/$name"
tarball="$dir/$name.tar.gz"
rpm_file="$dir/vexa-rule-update-$version-1.x86_64.rpm"
for f in "$bin" "$bin.debug" "$tarball" "$rpm_file"; do
  [ -f "$f" ] || fail "missing $f"
  [ -f "$f.sha256" ] || fail "missing $f.sha256"
done
(cd "$dir" && sha256sum --quiet -c ./*.sha256) || fail "a SHA-256 file does not match"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The binary.
[ -z "$(readelf -d "$bin" | grep '(NEEDED)' || true)" ] || fail "$bin needs shared libraries"
! readelf -l "$bin" | grep -q INTERP || fail "$bin names a program interpreter"
! readelf -S "$bin" | grep -q '\.symtab' || fail "$bin is not stripped"
readelf -S "$bin.debug" | grep -q '\.symtab' || fail "$bin.debug holds no symbols"
link=$(readelf -p .gnu_debuglink "$bin" | sed -n 's/^ *\[ *0\] *//p')
[ "$link" = "$name.debug" ] || fail "$bin names '$link' as its debugging file"
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
[ "$(build_id "$bin")" = "$(build_id "$bin.debug")" ] || fail "build IDs differ"
"$bin" --help 2>&1 | grep -q '^Usage of ' || fail "$bin --help prints no usage text"

# The tarball.
expected_tar="$name/
$name/bin/
$name/bin/vexa-rule-update
$name/share/
$name/share/doc/
$name/share/doc/vexa-rule-update/
$name/share/doc/vexa-rule-update/copyright
$name/share/doc/vexa-rule-update/examples/
$name/share/doc/vexa-rule-update/examples/vexa-rule-update.ini
$name/share/man/
$name/share/man/man1/
$name/share/man/man1/vexa-rule-update.1
$name/share/man/ru/
$name/share/man/ru/man1/
$name/share/man/ru/man1/vexa-rule-update.1"
listed=$(tar -tzf "$tarball" | sort)
[ "$listed" = "$expected_tar" ] || fail "the tarball holds:
$listed"
tar -xzf "$tarball" -C "$work"
cmp -s "$bin" "$work/$name/bin/vexa-rule-update" || fail "the tarball's binary differs"
[ "$(stat -c %a "$work/$name/bin/vexa-rule-update")" = 755 ] || fail "the tarball's binary is not 755"
man -l "$work/$name/share/man/man1/vexa-rule-update.1" 2>/dev/null | grep -q '^DIAGNOSTICS' ||
  fail "the English page does not render"
LANG=C.UTF-8 man -l "$work/$name/share/man/ru/man1/vexa-rule-update.1" 2>/dev/null |
  grep -q '^ДИАГНОСТИКА' || fail "the Russian page does not render"

# The RPM: the Debian package's files (its changelog.Debian aside).
expected_rpm="/usr/bin/vexa-rule-update
/usr/share/doc/vexa-rule-update
/usr/share/doc/vexa-rule-update/copyright
/usr/share/doc/vexa-rule-update/examples
/usr/share/doc/vexa-rule-update/examples/vexa-rule-update.ini
/usr/share/man/man1/vexa-rule-update.1.gz
/usr/share/man/ru/man1/vexa-rule-update.1.gz"
listed=$(rpm -qlp "$rpm_file" 2>/dev/null | sort)
[ "$listed" = "$expected_rpm" ] || fail "the RPM lists:
$listed"
rpm -K "$rpm_file" | grep -q ': digests OK$' || fail "rpm -K: $(rpm -K "$rpm_file" 2>&1)"
root="$work/rpm-root"
mkdir "$root"
# No --nodeps: the package requires nothing but rpm's own features. Debian's rpm warns that it
# should not install packages unless told that this is meant.
install_opts=()
if [[ "$(rpm --help 2>/dev/null)" == *--force-debian* ]]; then install_opts+=(--force-debian); fi
rpm --root "$root" --initdb
rpm --root "$root" -i "${install_opts[@]}" "$rpm_file"
chroot "$root" /usr/bin/vexa-rule-update --help 2>&1 | grep -q '^Usage of ' ||
  fail "the binary installed from the RPM prints no usage text"
cmp -s "$bin" "$root/usr/bin/vexa-rule-update" || fail "the RPM's binary differs"
echo "release-check: all artefacts in $dir check out:"
for f in "$bin" "$bin.debug" "$tarball" "$rpm_file"; do
  printf '  %6d KiB  %s\n' "$(( $(stat -c %s "$f") / 1024 ))" "${f##*/}"
done
