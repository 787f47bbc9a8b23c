#!/usr/bin/env bash
# The fleet layer (GATEWARDEN_FLEET=ON): builds it and runs the tests
# labelled fleet, the unit tests against a redis-server on loopback and, as
# root, the end-to-end test of three ufw hosts in namespaces, which in CI
# must have run rather than been skipped; runs the benchmark briefly; then
# installs it into a staging prefix and builds examples/fleet-consumer
# through find_package (asking for version 0.1, as docs/fleet.md does) and
# through pkg-config, which must not hand it hiredis's flags; builds the
# Debian packages, the fleet's a package of its own that depends on the
# core's, and checks them with lintian as the core's.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

packages=(cmake g++ pkgconf libgtest-dev libgmock-dev redis-server libhiredis-dev
  libnftables-dev ufw sudo iptables iproute2 lintian)
scripts/install-missing "${packages[@]}"

build=build/fleet
jobs=$(nproc)
# The install and cpack take the targets built below as they are: without
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY cpack would first build all of the tree,
# the whole unit suite with it, which this stage does not run.  The daemon
# is left out (the package stage checks its package); the firewall helper is
# in the core's package, which is checked here again beside the fleet's.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWARDEN_FLEET=ON \
  -DGATEWARDEN_BUILD_TESTS=ON -DGATEWARDEN_BUILD_DEMO=OFF -DGATEWARDEN_DAEMON=OFF \
  -DGATEWARDEN_FIREWALL_HELPER=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DGATEWARDEN_PACKAGE_CONTACT=gatewarden CI <ci@gatewarden.invalid>" >/dev/null
# gatewarden-ctl and its manual page are installed as a package of their
# own beside the core's, so the install below needs them.
cmake --build "$build" -j "$jobs" --target gatewarden_fleet fleet_test fleet_login_server \
  fleet_login_client gatewarden-fleet-bench gatewarden-ctl gatewarden-ctl-man gatewarden-firewall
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
# The header never includes hiredis's, so its flags (-I.../hiredis and
# -D_FILE_OFFSET_BITS=64) must not reach the consumer's compiler.
cflags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags gatewarden-fleet)
if [[ $cflags == *hiredis* || $cflags == *-D* ]]; then
  echo "gatewarden-fleet.pc hands its consumers hiredis's flags: $cflags"
  exit 1
fi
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

echo "-- Debian packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
core_deb=$(find "$build" -maxdepth 1 -name 'libgatewarden-dev_*.deb')
fleet_deb=$(find "$build" -maxdepth 1 -name 'libgatewarden-fleet-dev_*.deb')
ctl_deb=$(find "$build" -maxdepth 1 -name 'gatewarden-ctl_*.deb')
test -n "$core_deb" -a -n "$fleet_deb" -a -n "$ctl_deb"
version=$(sed -n 's/^project(gatewarden VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
depends=$(dpkg-deb -f "$fleet_deb" Depends)
[[ $depends == *"libgatewarden-dev (= $version)"* ]] || {
  echo "the fleet's package does not depend on the core's of its version: $depends"
  exit 1
}
fleet_files=$(dpkg-deb -c "$fleet_deb" | awk '{print $6}')
core_files=$(dpkg-deb -c "$core_deb" | awk '{print $6}')
for path in ./usr/include/gatewarden_fleet.hpp "./usr/lib/$(gcc -print-multiarch)/libgatewarden_fleet.a" \
  "./usr/lib/$(gcc -print-multiarch)/pkgconfig/gatewarden-fleet.pc" \
  "./usr/lib/$(gcc -print-multiarch)/cmake/gatewarden-fleet/gatewarden-fleet-config.cmake"; do
  grep -qxF "$path" <<<"$fleet_files" || { echo "the fleet's package lacks $path"; exit 1; }
done
# docs/fleet.md stays with the core's documentation, which links to it.
if grep -v '^\./usr/share/doc/gatewarden/' <<<"$core_files" | grep -q fleet; then
  echo "the core's package holds fleet files:"
  grep fleet <<<"$core_files"
  exit 1
fi
lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
  "$core_deb" "$fleet_deb" "$ctl_deb" >"$build/lintian.log" 2>&1 || {
  cat "$build/lintian.log"
  echo "lintian finds fault with the packages"
  exit 1
}
echo "ok: lintian finds nothing in $(basename "$core_deb"), $(basename "$fleet_deb") and $(basename "$ctl_deb")"
deb_root=$root/$build/deb-root
rm -rf "$deb_root"
dpkg-deb -x "$core_deb" "$deb_root"
dpkg-deb -x "$fleet_deb" "$deb_root"
cmake -S examples/fleet-consumer -B "$build/consumer-deb" -DCMAKE_PREFIX_PATH="$deb_root/usr" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$build/consumer-deb" >/dev/null
echo "ok: examples/fleet-consumer builds against the two packages' files"
