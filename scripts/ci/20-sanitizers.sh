#!/usr/bin/env bash
# Builds the whole unit suite (all but the tests labelled firewall) twice
# more with clang, once with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/asan) and once with ThreadSanitizer (build/tsan), and runs it.  Any report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(cmake clang libclang-rt-14-dev libgtest-dev libgmock-dev faketime
  pkg-config libhyperscan-dev libre2-dev)
scripts/install-missing "${packages[@]}"

jobs=$(nproc)
# Some of the unit tests wait on the sped-up clock more than they compute, so
# a few more run at once than there are cores (as in scripts/test).
test_jobs=${GATEWARDEN_TEST_JOBS:-$((jobs + 4))}

# Every report ends the program with a failing status.  clang links the
# runtimes into the executables, so they come first even when faketime
# preloads its library; verify_asan_link_order=0 keeps a g++ build working
# the same way.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# ThreadSanitizer needs the fixed memory layout of its platform; kernels that
# randomise mmap more than it expects make it stop at once, so the run goes
# without address randomisation where the kernel allows that.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi

run_suite() {  # run_suite <build dir> <sanitizers> [prefix...]
  local build=$1 sanitizers=$2
  shift 2
  # A report's stack names file and line, which line tables alone give; the
  # full debug information would cost an eighth more of the build's time.
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
    -DGATEWARDEN_BUILD_TESTS=ON -DGATEWARDEN_SANITIZE="$sanitizers" \
    -DGATEWARDEN_SANDBOX_TESTS=OFF
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
  cmake -DTESTS_JSON="$build/tests.json" -P cmake/check_test_timeouts.cmake
  # The firewall tests drive the real ufw and ran in the plain suite already;
  # the sanitizers are for the library's own code, which the unit suite runs.
  # So they and their programs are not even built here
  # (GATEWARDEN_SANDBOX_TESTS=OFF above).
  "$@" ctest --test-dir "$build" --output-on-failure -j "$test_jobs" -LE firewall
  # What the stress and crash tests did, for the record.
  grep -h -E '^(stress|crash): ' "$build/Testing/Temporary/LastTest.log" || true
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build/asan "address;undefined"
echo "== ThreadSanitizer"
run_suite build/tsan thread "${no_aslr[@]}"
