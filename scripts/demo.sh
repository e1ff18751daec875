#!/usr/bin/env bash
# Demo: builds the tool (release preset), starts the appliance simulator on 127.0.0.1, writes a
# configuration of mode 600, and adds one destination to the simulator's sample rule 1, trusting
# the simulator's self-signed certificate through --cacert. Prints the command and the
# appliance's answer line, then stops the simulator by its process id.
#
#   scripts/demo.sh [VALUE]      (default value: https://news.example.com/today)
# With VEXA_BIN set to a built binary, nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
value="${1:-https://news.example.com/today}"

build_tool() {
  local missing=0 cmd
  for cmd in cmake ninja g++ openssl pkg-config; do
    command -v "$cmd" >/dev/null || missing=1
  done
  [ -x /usr/bin/python3 ] || missing=1
  dpkg -s libboost1.81-dev libssl-dev zlib1g-dev libunistring-dev >/dev/null 2>&1 || missing=1
  if [ "$missing" -ne 0 ]; then
    echo "== installing build and runtime packages"
    scripts/install-deps.sh
  fi
  echo "== building (release preset)"
  cmake --preset release >/dev/null
  cmake --build --preset release --target vexa-rule-update >/dev/null
}

if [ -n "${VEXA_BIN:-}" ]; then
  tool="$VEXA_BIN"
else
  build_tool
  tool="$PWD/build/release/src/vexa-rule-update/vexa-rule-update"
fi

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the appliance simulator"
/usr/bin/python3 tests/e2e/simulator.py --state-dir "$work/sim" --user admin:demo-password \
  >"$work/simulator.out" 2>"$work/simulator.err" &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -f "$work/sim/ready.json" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/simulator.err" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/sim/ready.json" ] || { echo "simulator did not start" >&2; exit 1; }
read -r port cert < <(/usr/bin/python3 -c \
  'import json,sys; r=json.load(open(sys.argv[1])); print(r["port"], r["cert"])' \
  "$work/sim/ready.json")

config="$work/vexa.ini"
(
  umask 077
  cat >"$config" <<EOF
[vexa]
host = localhost:$port
auth_type = local

[local]
username = admin
password = demo-password
EOF
)
chmod 600 "$config"

echo "== running"
echo "\$ vexa-rule-update --config $config --id 1 --value '$value' --cacert $cert"
"$tool" --config "$config" --id 1 --value "$value" --cacert "$cert"
