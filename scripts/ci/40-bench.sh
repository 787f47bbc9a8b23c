#!/usr/bin/env bash
# Builds the benchmarks and runs each of them once, briefly, so that they keep
# working; then the real-ban script for two rounds and the capacity script
# at small sizes (half a minute) where the firewall sandbox can be made.  The figures are not judged here: goals are shown by
# scripts/bench-report, not by a timed check.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/bench
scripts/bench-build "$build"
GATEWARDEN_BENCH_DIR=$(cd "$build" && pwd) \
  "$build/bench/gatewarden-bench" --benchmark_min_time=0.01

status=0
scripts/bench-real-ban 2 || status=$?
if [ "$status" -eq 77 ]; then
  echo "40-bench: real-ban script skipped: no firewall sandbox here"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi

scripts/bench-capacity --brief "$build/capacity-brief"
