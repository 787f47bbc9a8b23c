#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build/fuzz) and runs each
# for a bounded time (gatewardend's state file and report requests half of
# it), all at once, starting from its seed corpus.  A crash,
# a sanitizer report or a broken property fails the stage; the input that
# did it is left in build/fuzz/ as <target>-crash-*.
# Usage: 30-fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}

# gatewardend's targets need what it is built with: toml++, libsystemd,
# Hyperscan and RE2.
packages=(cmake clang libclang-rt-14-dev pkg-config libhyperscan-dev libre2-dev
  libtomlplusplus-dev libsystemd-dev)
scripts/install-missing "${packages[@]}"

build=build/fuzz
# A crash's stack names file and line, which line tables alone give.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DGATEWARDEN_FUZZ=ON -DGATEWARDEN_BUILD_TESTS=OFF -DGATEWARDEN_BUILD_DEMO=OFF
targets=()
for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# gatewardend's state file and report lines are small grammars, whose
# coverage stops growing within some 10 s to 50 s of one core: half the
# time, which leaves the cores to the others sooner.
declare -A target_seconds=([fuzz_state_file]=$((seconds / 2))
  [fuzz_report_request]=$((seconds / 2)))

root=$(pwd)
pids=()
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  # New inputs go to the build's corpus; the seeds in fuzz/ stay as they are.
  mkdir -p "$build/corpus/$name"
  options=(-max_total_time="${target_seconds[$target]:-$seconds}" -timeout=10 -print_final_stats=1
    -artifact_prefix="$root/$build/$target-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
  # Bounded beyond libFuzzer's own limit, in case a target hangs outside it.
  timeout -k 5 $((seconds + 120)) \
    "$build/fuzz/$target" "${options[@]}" "$build/corpus/$name" "fuzz/corpus/$name" \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "== ${targets[$i]}: passed"
    grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added))' \
      "$build/${targets[$i]}.log" || true
  else
    echo "== ${targets[$i]}: FAILED"
    tail -n 60 "$build/${targets[$i]}.log"
    failed=1
  fi
done
exit "$failed"
