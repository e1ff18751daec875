#!/usr/bin/env bash
# Checks the release artefacts that scripts/release.sh wrote to a directory (build/dist by
# default):
#   - every NAME.sha256 matches its file;
#   - the binary is static (no DT_NEEDED, no PT_INTERP), stripped (no symbol table), names its
#     debugging file in .gnu_debuglink with the same build ID, prints its usage text, and carries
#     the version string of the OpenSSL that the SBOM names; the debugging file gives source
#     lines (addr2line of main);
#   - the SBOM names every component linked into the binary with a version and a licence;
#   - the tarball holds the binary (the same bytes), both manual pages, the example
#     configuration, the SBOM (the same bytes) and the copyright file, which carries every
#     bundled component's, and nothing else; every member is dated SOURCE_DATE_EPOCH; both pages
#     render;
#   - the RPM lists the same files at the Debian package's places (rpm -qlp), provides
#     bundled(NAME) = VERSION for every component of the SBOM, its digests hold (rpm -K), and
#     installed with rpm --root into an empty root, the binary there prints its usage text, run
#     chrooted;
#   - the build is reproducible: the portable preset built again from this tree, in another
#     build directory, gives the same binary, debugging file and SBOM, byte for byte (one more
#     portable build: minutes).
#
#   scripts/release-check.sh [DIR]
# Needs root for the chroot (and rpm, man-db, binutils, python3: scripts/install-deps.sh
# release). SOURCE_DATE_EPOCH must be what scripts/release.sh had: by default, as there, the
# date of the latest entry of debian/changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-build/dist}")
fail() {
  echo "release-check: $*" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then
  fail "needs root: the RPM is installed into an empty root directory and the binary is run" \
    "there with chroot (run it as root, or through sudo)"
fi
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l debian/changelog -STimestamp)}"
export SOURCE_DATE_EPOCH
rpmdb="$PWD/build/portable/rpmdb"
mkdir -p "$rpmdb"
version=$(sed -n 's/^project(vexa-rule-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="vexa-rule-update-$version-linux-x86_64"
bin="$dir/$name"
tarball="$dir/$name.tar.gz"
sbom="$dir/$name.cdx.json"
rpm_file="$dir/vexa-rule-update-$version-1.x86_64.rpm"
for f in "$bin" "$bin.debug" "$sbom" "$tarball" "$rpm_file"; do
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
main_at=$(nm "$bin.debug" | awk '$3 == "main" { print "0x" $1 }')
line=$(addr2line -e "$bin.debug" "$main_at")
[[ "$line" == */main.cpp:[0-9]* ]] || fail "$bin.debug gives no source line for main: '$line'"

# The SBOM: the components linked into the binary, each with a version and a licence, as
# NAME VERSION lines.
components=$(/usr/bin/python3 - "$sbom" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
assert bom["bomFormat"] == "CycloneDX" and bom["specVersion"] == "1.5", "not a CycloneDX 1.5 SBOM"
for c in bom["components"]:
    assert c["version"] and c["licenses"][0]["expression"], c["name"]
    print(c["name"], c["version"])
PY
) || fail "$sbom is not the SBOM expected"
expected_components="boost c-ares glibc libgcc libstdc++ libunistring openssl zlib"
[ "$(cut -d' ' -f1 <<<"$components" | sort | xargs)" = "$expected_components" ] ||
  fail "the SBOM names: $(xargs <<<"$components")"
openssl_version=$(awk '$1 == "openssl" { print $2 }' <<<"$components")
# (grep reads all of strings' output: with -q, strings could die of SIGPIPE, which pipefail reports)
strings "$bin" | grep "^OpenSSL $openssl_version " >/dev/null ||
  fail "$bin holds no version string of OpenSSL $openssl_version"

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
$name/share/doc/vexa-rule-update/sbom.cdx.json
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
cmp -s "$sbom" "$work/$name/share/doc/vexa-rule-update/sbom.cdx.json" ||
  fail "the tarball's SBOM differs"
copyright="$work/$name/share/doc/vexa-rule-update/copyright"
while read -r component component_version; do
  grep -q "^$component $component_version, from the Debian package " "$copyright" ||
    fail "the tarball's copyright file lacks that of $component $component_version"
done <<<"$components"
dates=$(tar --full-time -tvzf "$tarball" | awk '{ print $4 " " $5 }' | sort -u)
[ "$dates" = "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" ] ||
  fail "the tarball's members are dated $(xargs <<<"$dates"), not SOURCE_DATE_EPOCH"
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
listed=$(rpm --dbpath "$rpmdb" -qlp "$rpm_file" 2>/dev/null | sort)
[ "$listed" = "$expected_rpm" ] || fail "the RPM lists:
$listed"
provides=$(rpm --dbpath "$rpmdb" -qp --provides "$rpm_file" 2>/dev/null)
while read -r component component_version; do
  grep -qxF "bundled($component) = $component_version" <<<"$provides" ||
    fail "the RPM does not provide bundled($component) = $component_version"
done <<<"$components"
rpm --dbpath "$rpmdb" -K "$rpm_file" | grep -q ': digests OK$' ||
  fail "rpm -K: $(rpm --dbpath "$rpmdb" -K "$rpm_file" 2>&1)"
root="$work/rpm-root"
mkdir "$root"
# No --nodeps: the package requires nothing but rpm's own features. Debian's rpm warns that it
# should not install packages unless told that this is meant.
install_opts=()
if [[ "$(rpm --help 2>/dev/null)" == *--force-debian* ]]; then install_opts+=(--force-debian); fi
rpm --root "$root" --initdb
rpm --root "$root" -i "${install_opts[@]}" "$rpm_file"
usage=$(chroot "$root" /usr/bin/vexa-rule-update --help 2>&1) ||
  fail "the binary installed from the RPM did not run: $usage"
grep -q '^Usage of ' <<<"$usage" ||
  fail "the binary installed from the RPM prints no usage text: $usage"
cmp -s "$bin" "$root/usr/bin/vexa-rule-update" || fail "the RPM's binary differs"
cmp -s "$copyright" "$root/usr/share/doc/vexa-rule-update/copyright" ||
  fail "the RPM's copyright file differs from the tarball's"

# Reproducible: built again in another directory, the same bytes. The stripped binary holds the
# checksum of its debugging file and its name, so the second is made under the same name.
start=$SECONDS
again="$work/build-again"
log=$( (cmake --preset portable -B "$again" &&
  cmake --build "$again" --target vexa-rule-update bundled) 2>&1) ||
  fail "building again in $again failed:
$log"
mkdir "$work/dist-again"
objcopy --only-keep-debug --compress-debug-sections=zlib \
  "$again/src/vexa-rule-update/vexa-rule-update" "$work/dist-again/$name.debug"
objcopy --strip-all --add-gnu-debuglink="$work/dist-again/$name.debug" \
  "$again/src/vexa-rule-update/vexa-rule-update" "$work/dist-again/$name"
cmp -s "$bin.debug" "$work/dist-again/$name.debug" ||
  fail "not reproducible: built again in another directory, the debugging file differs"
cmp -s "$bin" "$work/dist-again/$name" ||
  fail "not reproducible: built again in another directory, the binary differs"
cmp -s "$sbom" "$again/bundled/sbom.cdx.json" ||
  fail "not reproducible: built again in another directory, the SBOM differs"
echo "release-check: built again in another directory, the same bytes ($((SECONDS - start)) s)"

echo "release-check: all artefacts in $dir check out:"
for f in "$bin" "$bin.debug" "$sbom" "$tarball" "$rpm_file"; do
  printf '  %6d KiB  %s\n' "$(( $(stat -c %s "$f") / 1024 ))" "${f##*/}"
done
