#!/usr/bin/env bash
# Prints the name of a gzipped tarball of a minimal Debian 11 root (debootstrap --variant=minbase
# bullseye: glibc 2.31, OpenSSL 1.1), making it first when the cache lacks this month's.
#
#   scripts/bullseye-root.sh
# The cache is VEXA_ROOT_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/vexa-rule-update; a tarball is
# named after the suite and the month it was made in, so that a root older than a month is made
# again (and the older tarballs of the suite are removed then). The mirror is VEXA_DEBIAN_MIRROR,
# else http://deb.debian.org/debian. Needs root and debootstrap (scripts/install-deps.sh portable).
set -euo pipefail
suite=bullseye
mirror="${VEXA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
cache="${VEXA_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexa-rule-update}"
tarball="$cache/debian-$suite-minbase-$(date -u +%Y-%m).tar.gz"
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bullseye-root.sh: debootstrap needs root" >&2
  exit 1
fi
mkdir -p "$cache"
work=$(mktemp -d "$cache/.$suite.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
echo "bullseye-root.sh: debootstrap --variant=minbase $suite from $mirror" >&2
if ! debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1
then
  tail -n 20 "$work/debootstrap.log" >&2
  echo "bullseye-root.sh: debootstrap failed" >&2
  exit 1
fi
fetched=$(du -cm "$work/root/var/cache/apt/archives/"*.deb | tail -1 | cut -f1)
# What the root needs no more: the downloaded packages and the package lists.
rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
tar -czf "$work/root.tar.gz" -C "$work/root" --numeric-owner .
rm -f "$cache/debian-$suite-minbase-"*.tar.gz
mv "$work/root.tar.gz" "$tarball"
echo "bullseye-root.sh: made $tarball ($(du -m "$tarball" | cut -f1) MB; $fetched MB of packages" \
  "fetched) in $((SECONDS - start)) s" >&2
echo "$tarball"
