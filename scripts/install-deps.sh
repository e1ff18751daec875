#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
set -euo pipefail
packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format clang-tidy
  libboost1.81-dev libssl-dev zlib1g-dev libunistring-dev libgtest-dev libgmock-dev
  # the appliance simulator and end-to-end tests
  python3 python3-pytest python3-cryptography openssl time
  # benchmarks: the same job done by one curl process and by python3-requests
  curl python3-requests
  # Kerberos: a real MIT KDC, its tools, and MIT's library for cross-checks in tests only
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev python3-gssapi
  # private name service for tests: network namespaces and a DNS server
  iproute2 dnsmasq-base util-linux procps
)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
