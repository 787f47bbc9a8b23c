#!/usr/bin/env bash
# Builds the benchmarks and runs each of them once, briefly, so that they keep
# working; then the real-ban script for two rounds, the capacity script
# at small sizes (half a minute) and the burst script at its smallest (some
# seconds, without the peers) where the firewall sandbox can be made, and
# checks that every result file of theirs is JSON of the documented form
# (docs/benchmark-json.md) with what the report takes from it; before them,
# that the JSON writer's hard cases read back as written.  The figures
# are not judged here: goals are shown by scripts/bench-report, not by a
# timed check.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/install-missing python3
build=build/bench
scripts/bench-build "$build"
GATEWARDEN_BENCH_DIR=$(cd "$build" && pwd) \
  "$build/bench/gatewarden-bench" --benchmark_min_time=0.01
python3 bench/report-test/writer_test.py "$build/bench/gatewarden-json-report-test"

results=$build/results-brief
rm -rf "$results"
mkdir -p "$results"
status=0
scripts/bench-real-ban 2 >"$results/real-ban.json" || status=$?
cat "$results/real-ban.json"
if [ "$status" -eq 77 ]; then
  echo "40-bench: real-ban script skipped: no firewall sandbox here"
  rm "$results/real-ban.json"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi

scripts/bench-capacity --brief "$results/capacity"
status=0
scripts/bench-burst --brief "$results/burst" || status=$?
if [ "$status" -eq 77 ]; then
  echo "40-bench: burst script skipped: no firewall sandbox here"
  rm -rf "$results/burst"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
shopt -s nullglob
python3 scripts/bench_json.py "$results"/*.json "$results"/capacity/*.json \
  "$results"/burst/*.json
