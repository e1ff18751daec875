#!/usr/bin/env bash
# Builds the release artefacts of the portable binary into a directory (build/dist by default)
# and checks them with scripts/release-check.sh:
#   vexa-rule-update-VERSION-linux-x86_64             the static binary, stripped
#   vexa-rule-update-VERSION-linux-x86_64.debug       its debugging information, with source lines
#                                                     (objcopy --only-keep-debug; the binary names
#                                                     it in .gnu_debuglink)
#   vexa-rule-update-VERSION-linux-x86_64.cdx.json    the SBOM: the components linked into the
#                                                     binary (OpenSSL, Boost, zlib, c-ares, glibc,
#                                                     libstdc++, libgcc, libunistring), each with
#                                                     its version and licence (CycloneDX 1.5)
#   vexa-rule-update-VERSION-linux-x86_64.tar.gz      the binary, both manual pages, the example
#                                                     configuration, the SBOM and the copyright
#                                                     file, laid out as under a prefix (bin/,
#                                                     share/man/, share/doc/)
#   vexa-rule-update-VERSION-1.x86_64.rpm             built from packaging/rpm/vexa-rule-update.rpmspec
#   each with a detached SHA-256 file, NAME.sha256 (sha256sum -c NAME.sha256).
#
#   scripts/release.sh [OUTDIR]
# Needs root: the check installs the RPM into an empty root and runs the binary there, chrooted.
# The Debian packages of the release set (scripts/install-deps.sh release) are installed first
# when one is missing.
#
# The build (cmake/Portable.cmake) is reproducible: the same tree gives the same bytes, whatever
# the build directory. Dates come from SOURCE_DATE_EPOCH, by default the date of the latest entry
# of debian/changelog, as dpkg-buildpackage takes it.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/dist}"
if [ "$(id -u)" -ne 0 ]; then
  echo "release.sh: needs root, to check the RPM: it is installed into an empty root directory" \
    "and the binary is run there with chroot (run it as root, or through sudo)" >&2
  exit 1
fi
if [ -n "$(scripts/install-deps.sh --missing release)" ]; then
  scripts/install-deps.sh release
fi
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l debian/changelog -STimestamp)}"
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(vexa-rule-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }
name="vexa-rule-update-$version-linux-x86_64"

cmake --preset portable >/dev/null
cmake --build --preset portable --target vexa-rule-update bundled
built=build/portable/src/vexa-rule-update/vexa-rule-update
# The components linked into the binary, their licences' texts and the RPM's provides for them:
# made by the build from one list (cmake/BundledList.cmake).
bundled=build/portable/bundled
# rpm keeps its database in the build tree, not in the caller's home (Debian's rpm: ~/.rpmdb).
rpmdb="$PWD/build/portable/rpmdb"

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The binary: its debugging information (symbols and source lines, compressed: gdb and addr2line
# read it as it is) kept apart, the rest stripped.
objcopy --only-keep-debug --compress-debug-sections=zlib "$built" "$out/$name.debug"
chmod 644 "$out/$name.debug"
objcopy --strip-all --add-gnu-debuglink="$out/$name.debug" "$built" "$out/$name"
chmod 755 "$out/$name"
install -m 644 "$bundled/sbom.cdx.json" "$out/$name.cdx.json"

# The tarball: the files as `cmake --install` lays them out under a prefix (so that tar -xzf ...
# --strip-components=1 -C /usr/local puts them where it would), the binary stripped, the SBOM,
# and a copyright file: the Debian package's, followed by those of the bundled components.
tree="$work/$name"
cmake --install build/portable --prefix "$tree" >/dev/null
install -m 755 "$out/$name" "$tree/bin/vexa-rule-update"
install -D -m 644 "$bundled/copyright" "$tree/share/doc/vexa-rule-update/copyright"
install -m 644 "$bundled/sbom.cdx.json" "$tree/share/doc/vexa-rule-update/sbom.cdx.json"
# Reproducible: fixed order, owner and times (SOURCE_DATE_EPOCH's).
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$work" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"

# The RPM, from the tarball.
top="$work/rpm"
mkdir -p "$top/SOURCES"
cp "$out/$name.tar.gz" "$top/SOURCES/"
cp "$bundled/provides.rpmspec" "$top/SOURCES/bundled-provides.rpmspec"
mkdir -p "$rpmdb"
rpmbuild -bb --quiet --dbpath "$rpmdb" --define "_topdir $top" --define "version_ $version" \
  --define "_rpmdir $top/RPMS" packaging/rpm/vexa-rule-update.rpmspec
cp "$top/RPMS/x86_64/vexa-rule-update-$version-1.x86_64.rpm" "$out/"

(
  cd "$out"
  for f in *; do
    sha256sum "$f" >"$f.sha256"
  done
)
scripts/release-check.sh "$out"
