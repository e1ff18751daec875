#!/usr/bin/env bash
# Builds the release artefacts of the portable binary into a directory (build/dist by default)
# and checks them with scripts/release-check.sh:
#   vexa-rule-update-VERSION-linux-x86_64             the static binary, stripped
#   vexa-rule-update-VERSION-linux-x86_64.debug       its debugging information (objcopy
#                                                     --only-keep-debug; the binary names it in
#                                                     .gnu_debuglink)
#   vexa-rule-update-VERSION-linux-x86_64.tar.gz      the binary, both manual pages, the example
#                                                     configuration, laid out as under a prefix
#                                                     (bin/, share/man/, share/doc/)
#   vexa-rule-update-VERSION-1.x86_64.rpm             built from packaging/rpm/vexa-rule-update.rpmspec
#   each with a detached SHA-256 file, NAME.sha256 (sha256sum -c NAME.sha256).
#
#   scripts/release.sh [OUTDIR]
# The Debian packages of the release set (scripts/install-deps.sh release) are installed first
# when one is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/dist}"
if [ -n "$(scripts/install-deps.sh --missing release)" ]; then
  scripts/install-deps.sh release
fi
version=$(sed -n 's/^project(vexa-rule-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }
name="vexa-rule-update-$version-linux-x86_64"

cmake --preset portable >/dev/null
cmake --build --preset portable --target vexa-rule-update
built=build/portable/src/vexa-rule-update/vexa-rule-update

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The binary: its debugging information (symbols) kept apart, the rest stripped.
objcopy --only-keep-debug "$built" "$out/$name.debug"
chmod 644 "$out/$name.debug"
objcopy --strip-all --add-gnu-debuglink="$out/$name.debug" "$built" "$out/$name"
chmod 755 "$out/$name"

# The tarball: the files as `cmake --install` lays them out under a prefix (so that tar -xzf ...
# --strip-components=1 -C /usr/local puts them where it would), the binary stripped, and the
# copyright file that the Debian package installs.
tree="$work/$name"
cmake --install build/portable --prefix "$tree" >/dev/null
install -m 755 "$out/$name" "$tree/bin/vexa-rule-update"
install -D -m 644 debian/copyright "$tree/share/doc/vexa-rule-update/copyright"
# Reproducible: fixed order, owner and times (those of the last commit).
mtime="@$(git log -1 --format=%ct 2>/dev/null || echo 0)"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$mtime" -C "$work" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"

# The RPM, from the tarball.
top="$work/rpm"
mkdir -p "$top/SOURCES"
cp "$out/$name.tar.gz" "$top/SOURCES/"
rpmbuild -bb --quiet --define "_topdir $top" --define "version_ $version" \
  --define "_rpmdir $top/RPMS" packaging/rpm/vexa-rule-update.rpmspec
cp "$top/RPMS/x86_64/vexa-rule-update-$version-1.x86_64.rpm" "$out/"

(
  cd "$out"
  for f in *; do
    sha256sum "$f" >"$f.sha256"
  done
)
scripts/release-check.sh "$out"
