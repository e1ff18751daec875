#!/usr/bin/env bash
# Checks a portable binary (the portable preset's by default):
#   1. it needs no shared library: no DT_NEEDED entry, no interpreter, and ldd calls it
#      statically linked;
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

needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ -n "$needed" ]; then
  echo "portable-check: DT_NEEDED names shared libraries: $(echo "$needed" | tr '\n' ' ')" >&2
  exit 1
fi
if readelf -l "$bin" | grep -q 'INTERP'; then
  echo "portable-check: $bin asks for a program interpreter" >&2
  exit 1
fi
ldd_out=$(ldd "$bin" 2>&1 || true)
echo "ldd: $ldd_out"
case "$ldd_out" in
  *"statically linked"*) ;;
  *) echo "portable-check: ldd does not call $bin statically linked" >&2; exit 1 ;;
esac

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
