#!/usr/bin/env bash
# Checks a portable binary (the portable preset's by default):
#   1. the only shared libraries it needs are glibc's: its DT_NEEDED entries and every object
#      ldd lists (the vDSO and the dynamic loader besides);
#   2. it passes the end-to-end tests (tests/e2e) with nothing of the build machine's OpenSSL:
#      the tests run it with OPENSSL_CONF naming a configuration that leaves TLS without any
#      algorithm and OPENSSL_MODULES naming an empty directory, so that a binary that read
#      openssl.cnf or loaded a provider module (NTLM and Kerberos rc4-hmac need MD4 and RC4)
#      would fail them.
#   scripts/portable-check.sh [BIN [PYTEST_ARGS...]]
# PYTEST_ARGS choose the tests (default: the whole suite), e.g. tests/e2e/test_run.py -k happy.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/portable/src/vexa-rule-update/vexa-rule-update}"
if [ $# -gt 0 ]; then shift; fi
if [ ! -x "$bin" ]; then
  echo "portable-check: no binary at $bin (cmake --preset portable && cmake --build --preset portable)" >&2
  exit 1
fi
bin=$(realpath "$bin")

# glibc's libraries (libresolv: the DNS look-up of the Kerberos KDCs), the vDSO and the loader.
glibc='^(linux-vdso\.so\.1|ld-linux[-a-z0-9_]*\.so\.[0-9]+|lib(c|m|pthread|dl|rt|resolv)\.so\.[0-9]+)$'

check_names() {
  local what="$1" names="$2" bad
  echo "$what: $(echo "$names" | tr '\n' ' ')"
  if [ -z "$names" ]; then
    echo "portable-check: $what lists nothing: not a dynamic glibc executable" >&2
    exit 1
  fi
  bad=$(echo "$names" | grep -Ev "$glibc" || true)
  if [ -n "$bad" ]; then
    echo "portable-check: $what names libraries that are not glibc's: $(echo "$bad" | tr '\n' ' ')" >&2
    exit 1
  fi
}
check_names "DT_NEEDED" "$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
ldd_out=$(ldd "$bin") || { echo "portable-check: ldd $bin failed: $ldd_out" >&2; exit 1; }
check_names "ldd" "$(echo "$ldd_out" | awk '{ print $1 }' | xargs -n1 basename)"
echo "glibc: $(readelf -V "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -1 | sed 's/GLIBC_//') or later"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/modules"
# Read, this configuration activates the null provider alone in OpenSSL's default context:
# TLS then has no algorithm at all.
cat >"$work/openssl.cnf" <<'EOF'
openssl_conf = poison
[poison]
providers = providers
[providers]
null = null
[null]
activate = 1
EOF
# The tests run the binary through this script, which keeps their argv[0].
cat >"$work/vexa-rule-update" <<EOF
#!/bin/bash
export OPENSSL_CONF='$work/openssl.cnf' OPENSSL_MODULES='$work/modules'
exec -a "\$0" '$bin' "\$@"
EOF
chmod +x "$work/vexa-rule-update"

[ $# -gt 0 ] || set -- tests/e2e
VEXA_BIN="$work/vexa-rule-update" VEXA_SOURCE_DIR="$PWD" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
