#!/usr/bin/env bash
# The fleet layer (GATEWARDEN_FLEET=ON): builds it and runs the tests
# labelled fleet, the unit tests against a redis-server on loopback and, as
# root, the end-to-end test of three ufw hosts in namespaces, which in CI
# must have run rather than been skipped; runs the benchmark briefly; then
# installs it into a staging prefix and builds examples/fleet-consumer
# through find_package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

packages=(cmake g++ pkgconf libgtest-dev libgmock-dev redis-server libhiredis-dev
  ufw sudo iptables iproute2)
scripts/install-missing "${packages[@]}"

build=build/fleet
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWARDEN_FLEET=ON \
  -DGATEWARDEN_BUILD_TESTS=ON -DGATEWARDEN_BUILD_DEMO=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" --target gatewarden_fleet fleet_test fleet_login_server \
  fleet_login_client gatewarden-fleet-bench
ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
cmake -DTESTS_JSON="$build/tests.json" -P cmake/check_test_timeouts.cmake
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L fleet
grep -h '^fleet: ' "$build/Testing/Temporary/LastTest.log" || true
if [ "${CI:-}" = true ] && grep -q '^SKIPPED: ' "$build/Testing/Temporary/LastTest.log"; then
  grep '^SKIPPED: ' "$build/Testing/Temporary/LastTest.log"
  echo "CI runs as root and must run every fleet test"
  exit 1
fi

# The benchmark, briefly, so that it keeps working; its figures are not
# judged here.
scripts/bench-fleet "$build" 2000

stage=$root/$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
test -f "$stage/include/gatewarden_fleet.hpp"
cmake -S examples/fleet-consumer -B "$build/consumer" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$build/consumer" >/dev/null
pc_dir=$(dirname "$(find "$stage" -name gatewarden-fleet.pc)")
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror examples/fleet-consumer/main.cpp \
  -o "$build/consumer/fleet-consumer-pkg-config" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs gatewarden-fleet)
# Redis is not listening on port 1: the consumer counts on its own.
for consumer in "$root/$build/consumer/fleet-consumer" "$root/$build/consumer/fleet-consumer-pkg-config"; do
  dir=$(mktemp -d "$root/$build/run.XXXXXX")
  reply=$(cd "$dir" && GATEWARDEN_FLEET_REDIS_URL=redis://127.0.0.1:1 "$consumer")
  test "$reply" = "on its own"
  echo "ok: $(basename "$consumer") builds against the installed fleet layer and runs"
done
