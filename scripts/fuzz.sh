#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (default 20 s), seeded with its
# checked-in corpus. Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
for bin in $(find build/fuzz -type f -name "fuzz_*" -perm -u+x | sort); do
  name="${bin##*/fuzz_}"
  work="$(mktemp -d)"
  seeds=(); [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  echo "fuzz $name: ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1 || {
      tail -n 60 "$work/log"; echo "fuzz $name: FAILED"; exit 1; }
  grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
  rm -rf "$work"
done
