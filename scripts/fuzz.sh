#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (default 20 s), seeded with its
# checked-in corpus. Any crash fails the script. Each target's longest input is twice its largest
# seed (at least 64 KiB), so that seeds near a cap can grow past it; the answer target runs
# without length control, which would otherwise keep its inputs far below the caps for minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
for bin in $(find build/fuzz -type f -name "fuzz_*" -perm -u+x | sort); do
  name="${bin##*/fuzz_}"
  work="$(mktemp -d)"
  seeds=(); largest=0
  if [ -d "tests/fuzz/corpus/$name" ]; then
    seeds=("tests/fuzz/corpus/$name")
    largest="$(find "tests/fuzz/corpus/$name" -type f -printf '%s\n' | sort -n | tail -n 1)"
  fi
  max_len=$(( 2 * ${largest:-0} > 65536 ? 2 * ${largest:-0} : 65536 ))
  extra=(); [ "$name" = response ] && extra=(-len_control=0)
  echo "fuzz $name: ${seconds}s, inputs up to $max_len bytes"
  "$bin" -max_total_time="$seconds" -max_len="$max_len" "${extra[@]}" -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1 || {
      tail -n 60 "$work/log"; echo "fuzz $name: FAILED"; exit 1; }
  grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
  rm -rf "$work"
done
