#!/usr/bin/env bash
# Runs each fuzz harness built in BUILD_DIR once over every file of its seed
# and regression directories, in name order and without mutation, and fails
# when any input crashes, hangs past the timeout or passes the memory limit.
# Usage: fuzz/replay.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

build=${1:?usage: fuzz/replay.sh BUILD_DIR}
fuzz_dir=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# json_columns_fuzz keeps its index file in the temporary directory.
export TMPDIR=$work

passed=0
failed=()
for source in "$fuzz_dir"/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  harness=$build/fuzz/$name
  if [ ! -x "$harness" ]; then
    echo "replay: $name: no harness at $harness" >&2
    failed+=("$name")
    continue
  fi
  # Files only: libFuzzer would start fuzzing a directory.
  mapfile -t inputs < <(find "$fuzz_dir/seeds/$name" "$fuzz_dir/regressions/$name" -type f 2>/dev/null | sort)
  if [ "${#inputs[@]}" -eq 0 ]; then
    echo "replay: $name: no inputs in $fuzz_dir/seeds/$name" >&2
    failed+=("$name")
    continue
  fi
  log=$work/$name.log
  if "$harness" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$work/" "${inputs[@]}" >"$log" 2>&1; then
    echo "replay: $name: ${#inputs[@]} inputs passed"
    passed=$((passed + 1))
  else
    echo "replay: $name: FAILED; the end of its output:" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done

# One line for the harnesses, as test runners close.
echo "replay: $passed passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "replay: failed: ${failed[*]}" >&2
  exit 1
fi
