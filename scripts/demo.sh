#!/usr/bin/env bash
# Demo: builds the tool (release preset), starts the appliance simulator on 127.0.0.1 with its
# sample rules, writes a configuration of mode 600 and adds one destination to rule 1, trusting
# the simulator's self-signed certificate through --cacert. Shows rule 1's destinations before
# and after, the command and the appliance's answer line, then stops the simulator by its process
# id. The configuration and the certificate stay in build/demo/; with --serve the simulator
# starts again from its sample rules and runs until Ctrl-C, so that the same command can be run
# by hand.
#
#   scripts/demo.sh [VALUE]     (default value: https://news.example.com/today)
#   scripts/demo.sh --serve
# Before building, the Debian packages of the demo set (scripts/install-deps.sh demo) are
# installed when one is missing. With VEXA_BIN set to a built binary, nothing is installed or
# built. VEXA_DEMO_DIR names another directory in place of build/demo/.
set -euo pipefail
# Paths given relative to the caller's directory; a VEXA_BIN without a slash is looked up in PATH.
tool="${VEXA_BIN:-}"
[[ "$tool" != */* ]] || tool="$(realpath -m -- "$tool")"
[ -z "${VEXA_DEMO_DIR:-}" ] || work="$(realpath -m -- "$VEXA_DEMO_DIR")"
cd "$(dirname "$0")/.."
root="$PWD"
work="${work:-$root/build/demo}"
mkdir -p "$work"

serve=0
value="https://news.example.com/today"
case "${1:-}" in
  --serve) serve=1 ;;
  -*) echo "demo.sh: unknown option '$1' (usage: scripts/demo.sh [VALUE] | --serve)" >&2; exit 2 ;;
  ?*) value="$1" ;;
esac

build_tool() {
  local log="$work/build.log" missing
  missing="$(scripts/install-deps.sh --missing demo)"
  if [ -n "$missing" ]; then
    echo "== first run: installing the demo's Debian packages (about 130 MB to download;" \
      "apt-get as root) and building the tool (a minute or two)"
    scripts/install-deps.sh demo
  elif [ ! -x "$tool" ]; then
    echo "== first run: building the tool (a minute or two)"
  fi
  echo "== building (release preset; log: $log)"
  if ! { cmake --preset release && cmake --build --preset release --target vexa-rule-update; } \
    >"$log" 2>&1; then
    echo "demo.sh: the build failed; the last 40 lines of its log:" >&2
    tail -n 40 "$log" >&2
    echo "demo.sh: the whole log is $log" >&2
    exit 1
  fi
}

if [ -z "$tool" ]; then
  tool="$root/build/release/src/vexa-rule-update/vexa-rule-update"
  build_tool
fi

sim="$work/sim"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

echo "== starting the appliance simulator (127.0.0.1, sample rules)"
rm -rf "$sim"
/usr/bin/python3 tests/e2e/simulator.py --state-dir "$sim" --user admin:demo-password \
  >/dev/null 2>"$work/simulator.log" &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -f "$sim/ready.json" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/simulator.log" >&2; exit 1; }
  sleep 0.1
done
[ -f "$sim/ready.json" ] || { echo "demo.sh: the simulator did not start" >&2; exit 1; }
read -r port cert < <(/usr/bin/python3 -c \
  'import json,sys; r=json.load(open(sys.argv[1])); print(r["port"], r["cert"])' \
  "$sim/ready.json")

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

show_rule() {
  /usr/bin/python3 tests/e2e/simulator.py --state-dir "$sim" --show-rule 1
}
indent() {
  sed 's/^/  /'
}
command_line() {
  printf '$'
  printf ' %q' "$tool" --config "$config" --id 1 --value "$1" --cacert "$cert"
  printf '\n'
}

if [ "$serve" -eq 1 ]; then
  echo "== the simulator listens on localhost:$port until Ctrl-C; rule 1 now:"
  show_rule | indent
  echo "== from another terminal, add a destination to rule 1 (any value in place of example.net):"
  command_line example.net
  echo "== and see rule 1 as the simulator holds it then:"
  printf '$'
  printf ' %q' /usr/bin/python3 "$root/tests/e2e/simulator.py" --state-dir "$sim" --show-rule 1
  printf '\n'
  # Ctrl-C (or SIGTERM) ends the wait; the simulator is then stopped by its process id.
  trap echo INT
  trap : TERM
  wait "$sim_pid" || true
  cleanup
  echo "== stopped the simulator"
  exit 0
fi

before="$(show_rule)"
echo "== rule 1 before:"
indent <<<"$before"
echo "== adding $value to rule 1:"
command_line "$value"
status=0
"$tool" --config "$config" --id 1 --value "$value" --cacert "$cert" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo.sh: vexa-rule-update exited with status $status" >&2
  exit "$status"
fi
after="$(show_rule)"
echo "== rule 1 after (+ marks the added destination):"
diff --unchanged-line-format='  %L' --old-line-format='- %L' --new-line-format='+ %L' \
  <(printf '%s\n' "$before") <(printf '%s\n' "$after") || [ $? -eq 1 ]
cleanup
echo "== stopped the simulator; its rules are gone with it"
echo "== kept in $work: vexa.ini (the configuration, mode 600) and sim/cert.pem"
echo "   To run the command again: scripts/demo.sh --serve (the simulator alone, until Ctrl-C)"
