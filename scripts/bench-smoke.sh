#!/usr/bin/env bash
# Runs every benchmark that bench/run lists in its quick mode (bench/run NAME --quick) and
# holds each to the convention: exit 0, and "ratio: X" (a number) as the last line of its
# output. CI's smoke test of the benchmarks; their targets are judged by the full runs.
# KAVAR_BENCH_BUILD_DIR picks the build folder, as for bench/run.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=()
for name in $(bench/run); do
  started=$SECONDS
  out=$(mktemp)
  err=$(mktemp)
  if timeout 600 bench/run "$name" --quick >"$out" 2>"$err"; then
    last=$(tail -n 1 "$out")
    if [[ $last =~ ^ratio:\ [0-9]+(\.[0-9]+)?$ ]]; then
      echo "bench-smoke: $name --quick: $last ($((SECONDS - started)) s)"
    else
      cat "$out" "$err"
      echo "bench-smoke: $name --quick did not end with a ratio line (last: '$last')"
      failed+=("$name")
    fi
  else
    rc=$?
    cat "$out" "$err"
    echo "bench-smoke: $name --quick failed with exit code $rc"
    failed+=("$name")
  fi
  rm -f "$out" "$err"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench-smoke: failed: ${failed[*]}"
  exit 1
fi
