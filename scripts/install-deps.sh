#!/usr/bin/env bash
# Installs the Debian packages of one or more sets with apt-get. Only packages that are missing
# are installed, so on a machine that has them all the script needs neither root nor the network.
#
#   scripts/install-deps.sh [SET...]             install (default: all)
#   scripts/install-deps.sh --list [SET...]      print the packages, one per line
#   scripts/install-deps.sh --missing [SET...]   print the packages not installed yet
#
# Sets; each includes the packages of the sets it builds on:
#   build    compiler, CMake, Ninja and the libraries of the release build
#   demo     build, and what the appliance simulator runs on (scripts/demo.sh)
#   test     demo, and the unit, end-to-end, sanitizer, fuzz, format and lint tooling, with a real
#            MIT KDC and a Samba AD domain controller (scripts/test.sh, scripts/tidy.sh,
#            scripts/fuzz.sh)
#   bench    demo, and the programs the benchmarks compare against (curl, python3-requests, kinit)
#   package  build, and the Debian packaging tools
#   portable test, and debootstrap, for the portable binary's checks (scripts/portable-check.sh)
#   release  package, and rpmbuild, for the release artefacts (scripts/release.sh)
#   all      every set
#
# Installing needs root: as another user the script runs itself again through sudo.
set -euo pipefail

sets="build, demo, test, bench, package, portable, release or all"
pkgs=()
add_set() {
  case "$1" in
    build)
      pkgs+=(cmake ninja-build g++ pkg-config libboost1.81-dev libssl-dev zlib1g-dev
        libunistring-dev)
      # c-ares: the resolver of the fully static build (its static archive), tested in every build
      pkgs+=(libc-ares-dev)
      ;;
    demo)
      add_set build
      # The simulator uses Python's standard library, and the openssl command for its certificate.
      pkgs+=(python3 openssl)
      ;;
    test)
      add_set demo
      # GoogleTest; clang for the sanitizer and fuzz builds; the format and lint checks
      pkgs+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format clang-tidy)
      # end-to-end tests; the manual pages' lint, and their rendering at 80 columns
      pkgs+=(python3-pytest python3-cryptography mandoc man-db)
      add_kerberos
      # MIT's library for cross-checks in tests only
      pkgs+=(libkrb5-dev)
      # private name service for tests: network namespaces and a DNS server
      pkgs+=(iproute2 dnsmasq-base util-linux procps)
      # an Active Directory domain controller provisioned by the tests, its winbind for NTLM
      # checks, gss-ntlmssp as a second NTLM acceptor, and a faked clock for the tool
      pkgs+=(samba samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind gss-ntlmssp
        faketime)
      ;;
    bench)
      add_set demo
      # the same job done by one curl process and by python3-requests; GNU time for peak RSS
      pkgs+=(curl python3-requests time)
      add_kerberos
      ;;
    package)
      add_set build
      # the package's build and lint, and the checks of the installed package's manual pages
      pkgs+=(build-essential debhelper devscripts dpkg-dev fakeroot lintian mandoc man-db)
      ;;
    portable)
      add_set test
      # readelf, and a Debian 11 root made with debootstrap
      pkgs+=(binutils debootstrap)
      ;;
    release)
      add_set package
      # objcopy and strip; rpmbuild and rpm (Debian's rpm package); python3 reads the SBOM
      pkgs+=(binutils rpm python3)
      ;;
    all)
      for s in build demo test bench package portable release; do add_set "$s"; done
      ;;
    *)
      echo "install-deps.sh: unknown set '$1' (sets: $sets)" >&2
      exit 2
      ;;
  esac
}
# Kerberos: a real MIT KDC started in a temporary directory, MIT's client tools, and MIT's
# GSS-API for the simulator's Negotiate login.
add_kerberos() {
  pkgs+=(krb5-kdc krb5-admin-server krb5-user python3-gssapi)
}

mode=install
case "${1:-}" in
  --list) mode=list; shift ;;
  --missing) mode=missing; shift ;;
  -*) echo "install-deps.sh: unknown option '$1' (--list, --missing, or sets: $sets)" >&2; exit 2 ;;
esac
requested=("$@")
[ ${#requested[@]} -gt 0 ] || requested=(all)
for s in "${requested[@]}"; do add_set "$s"; done

declare -A seen=()
packages=()
for p in "${pkgs[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  packages+=("$p")
done
if [ "$mode" = list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

declare -A installed=()
while read -r status name; do
  [ "$status" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "$mode" = missing ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: nothing to install for ${requested[*]}"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  self="$(realpath "$0")"
  if command -v sudo >/dev/null; then
    exec sudo -- "$self" "${requested[@]}"
  fi
  echo "install-deps.sh: installing ${#missing[@]} Debian packages needs root, and sudo is not" \
    "installed: run '$self ${requested[*]}' as root" >&2
  exit 1
fi

# While apt-get runs, no package may start a service or write the system's Kerberos settings.
#
# krb5-kdc, krb5-admin-server, samba and winbind start their daemons from their maintainer scripts. Both
# invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d first and skip the start when it
# exits with 101, so one is put in place for the duration of the install. A policy-rc.d that is
# already there is the machine's own and stays as it is.
#
# krb5-config's postinst copies a template with a guessed default realm to /etc/krb5.conf when
# that file does not exist; debconf answers cannot stop the copy, but the postinst leaves the
# file alone when it is a symbolic link. So an absent /etc/krb5.conf is held by a link to
# /dev/null until apt-get is done, then the link is removed and the file is absent again. An
# existing file keeps its settings: the postinst only writes back the default realm that it read
# from that same file.
policy=/usr/sbin/policy-rc.d
policy_text='#!/bin/sh
# Put here by install-deps.sh for the duration of an install: no service starts.
exit 101'
own_policy=0
krb5_conf=/etc/krb5.conf
own_krb5_conf=0
restore() {
  if [ "$own_policy" -eq 1 ] && [ "$(cat "$policy" 2>/dev/null)" = "$policy_text" ]; then
    rm -f "$policy"
  fi
  if [ "$own_krb5_conf" -eq 1 ] && [ -L "$krb5_conf" ] &&
    [ "$(readlink "$krb5_conf")" = /dev/null ]; then
    rm -f "$krb5_conf"
  fi
}
trap restore EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  own_policy=1
  printf '%s\n' "$policy_text" >"$policy"
  chmod 755 "$policy"
fi
if [ ! -e "$krb5_conf" ] && [ ! -L "$krb5_conf" ]; then
  own_krb5_conf=1
  ln -s /dev/null "$krb5_conf"
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps.sh: installing ${#missing[@]} packages: ${missing[*]}"
apt-get update -q
apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"

# samba and winbind enable smbd, nmbd, samba-ad-dc and winbind for the next boot, smbd and nmbd
# with the package's default file-server configuration; krb5-kdc and krb5-admin-server enable
# krb5kdc and kadmind, with no realm database to serve. The tests run a domain controller and a
# KDC of their own, so the services that this install brought in are disabled (systemd's links
# and the SysV ones); a Samba or KDC that was installed before is left as it is.
services=()
for p in "${missing[@]}"; do
  case "$p" in
    samba) services+=(smbd nmbd samba-ad-dc) ;;
    winbind) services+=(winbind) ;;
    krb5-kdc) services+=(krb5-kdc) ;;
    krb5-admin-server) services+=(krb5-admin-server) ;;
  esac
done
if [ ${#services[@]} -gt 0 ]; then
  if command -v systemctl >/dev/null; then
    systemctl disable --quiet "${services[@]/%/.service}" ||
      echo "install-deps.sh: could not disable ${services[*]}; they start at the next boot" >&2
  else
    for s in "${services[@]}"; do
      [ ! -e "/etc/init.d/$s" ] || update-rc.d "$s" disable >/dev/null
    done
  fi
fi
