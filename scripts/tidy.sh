#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the program's sources, tests excluded, with the
# compile commands of the debug build. Any finding fails the script.
#   scripts/tidy.sh [BUILD_DIR]      (default build/debug; configured here when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/debug}"
[ -f "$build/compile_commands.json" ] || cmake --preset debug >/dev/null
mapfile -t files < <(git ls-files 'src/*.cpp' | grep -v '_test\.cpp$')
run-clang-tidy -p "$build" -j"$(nproc)" -quiet "${files[@]/#/$PWD/}" >"$build/tidy.log" 2>&1 || true
if grep -E "(warning|error): " "$build/tidy.log" | sort -u; then
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
