#!/usr/bin/env bash
# Checks a portable binary (the portable preset's by default):
#   1. it is linked statically: no DT_NEEDED entry, no program interpreter (PT_INTERP), and ldd
#      calls it "statically linked";
#   2. it passes the end-to-end tests (tests/e2e) run from inside a root directory that holds
#      nothing but the binary, this machine's /etc/hosts and /etc/resolv.conf (and
#      /etc/nsswitch.conf and /etc/krb5.conf where it has them), bound in at each run, and
#      pytest's temporary directory, where the tests write the certificates, configuration files,
#      keytabs and krb5.conf the binary reads. The simulator and the KDC stay outside, on
#      127.0.0.1. Nothing of the build machine's OpenSSL is used either: the binary runs with
#      OPENSSL_CONF naming a configuration that leaves TLS without any algorithm and
#      OPENSSL_MODULES naming an empty directory, so that a binary that read openssl.cnf or
#      loaded a provider module (NTLM and Kerberos rc4-hmac need MD4 and RC4) would fail them;
#   3. it runs --help, and one whole run against the simulator, inside a Debian 11 root (glibc
#      2.31, OpenSSL 1.1; scripts/bullseye-root.sh makes it once and keeps it as a tarball).
#
#   scripts/portable-check.sh [BIN [PYTEST_ARGS...]]
# PYTEST_ARGS choose the tests of step 2 (default: the whole suite), e.g.
# tests/e2e/test_run.py -k success. VEXA_SKIP_BULLSEYE=1 leaves step 3 out.
#
# Roots and mount namespaces need root (unshare, mount, chroot). The Debian packages of the test
# and portable sets (scripts/install-deps.sh test portable: pytest, the MIT KDC, debootstrap) are
# installed first when one is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/portable/src/vexa-rule-update/vexa-rule-update}"
if [ $# -gt 0 ]; then shift; fi
if [ ! -x "$bin" ]; then
  echo "portable-check: no binary at $bin (cmake --preset portable && cmake --build --preset portable)" >&2
  exit 1
fi
bin=$(realpath "$bin")
if [ "$(id -u)" -ne 0 ]; then
  echo "portable-check: needs root, for the mount namespaces and chroot of its roots" >&2
  exit 1
fi
if [ -n "$(scripts/install-deps.sh --missing test portable)" ]; then
  scripts/install-deps.sh test portable
fi

# 1. Static: nothing for a dynamic loader to do.
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ -n "$needed" ]; then
  echo "portable-check: $bin needs shared libraries: $(echo "$needed" | tr '\n' ' ')" >&2
  exit 1
fi
if readelf -l "$bin" | grep -q 'INTERP'; then
  echo "portable-check: $bin names a program interpreter: $(readelf -p .interp "$bin" | sed -n 's/.*\] *//p')" >&2
  exit 1
fi
ldd_out=$(ldd "$bin" 2>&1 || true)
if ! grep -q 'statically linked' <<<"$ldd_out"; then
  echo "portable-check: ldd does not call $bin statically linked: $ldd_out" >&2
  exit 1
fi
echo "static: no DT_NEEDED, no PT_INTERP; ldd: $(xargs <<<"$ldd_out")"

work=$(mktemp -d)
cleanup() {
  # Nothing is mounted outside the binary's own namespaces, so removing the tree is safe.
  rm -rf "$work"
}
trap cleanup EXIT
# share: what the binary may read besides the root's /etc files, bound into the root at the same
# path, so that the file names the tests pass on the command line and in the environment hold
# inside it as well.
share="$work/share"
mkdir -p "$share/modules" "$share/tmp"
# Read, this configuration activates the null provider alone in OpenSSL's default context:
# TLS then has no algorithm at all.
cat >"$share/openssl.cnf" <<'EOF'
openssl_conf = poison
[poison]
providers = providers
[providers]
null = null
[null]
activate = 1
EOF

# The system's files that the binary reads: the names (c-ares reads the hosts: line of
# nsswitch.conf) and the Kerberos configuration.
etc_files="/etc/hosts /etc/resolv.conf /etc/nsswitch.conf /etc/krb5.conf"

# make_root DIR: DIR gets the binary (at the path of the script that the tests run, so that the
# binary's argv[0] is the one they gave) and empty places for the files bound in at each run.
make_root() {
  local root="$1"
  mkdir -p "$root/etc" "$root$share" "$root$work/bin"
  for f in $etc_files; do
    # The last two only where this machine has them: the binary must find none where it finds
    # none.
    if [ "$f" = /etc/hosts ] || [ "$f" = /etc/resolv.conf ] || [ -e "$f" ]; then
      [ -e "$root$f" ] || : >"$root$f"
    fi
  done
  install -m 755 "$bin" "$root$work/bin/vexa-rule-update"
}

# write_launcher ROOT: $work/bin/vexa-rule-update, which the tests run in place of the binary.
# Each run gets a mount namespace of its own in which this machine's files of etc_files, as the
# caller sees them (a test may have bound private name files over them in its own namespace), and
# the share directory are bound into ROOT; the binary then runs chrooted there.
write_launcher() {
  local root="$1"
  mkdir -p "$work/bin"
  cat >"$work/bin/vexa-rule-update" <<EOF
#!/bin/bash
export OPENSSL_CONF='$share/openssl.cnf' OPENSSL_MODULES='$share/modules'
exec unshare --mount --propagation private -- /bin/bash -c '
  set -e
  mount --bind "\$1" "\$0\$1"
  for f in $etc_files; do
    if [ -e "\$f" ]; then mount --bind "\$f" "\$0\$f"; fi
  done
  shift
  exec chroot "\$0" "\$@"' '$root' '$share' '$work/bin/vexa-rule-update' "\$@"
EOF
  chmod 755 "$work/bin/vexa-rule-update"
}

run_e2e() {
  VEXA_BIN="$work/bin/vexa-rule-update" VEXA_BIN_STATIC=1 VEXA_SOURCE_DIR="$PWD" \
    PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider --basetemp="$share/tmp/pytest" "$@"
}

# 2. The end-to-end suite with the binary in a root of its own.
root="$work/root"
make_root "$root"
write_launcher "$root"
echo "root: $(cd "$root" && find . ! -type d | sort | tr '\n' ' ')"
"$work/bin/vexa-rule-update" --help 2>/dev/null
[ $# -gt 0 ] || set -- tests/e2e
run_e2e "$@"

# 3. Debian 11.
if [ "${VEXA_SKIP_BULLSEYE:-}" = 1 ]; then
  exit 0
fi
tarball=$(scripts/bullseye-root.sh)
root="$work/bullseye"
mkdir "$root"
tar -xzf "$tarball" -C "$root"
# awk reads all of ldd's output: with pipefail, a reader that stops at the first line could end
# ldd with SIGPIPE and the script with it.
glibc=$(chroot "$root" ldd --version | awk 'NR == 1 { print $NF }')
echo "Debian 11 root: Debian $(cat "$root/etc/debian_version"), glibc $glibc"
make_root "$root"
write_launcher "$root"
"$work/bin/vexa-rule-update" --help
run_e2e tests/e2e/test_run.py -k test_success_wire_and_output
