#!/usr/bin/env bash
# Packaging checks: installs gatewarden into a staging prefix, checks that it
# holds the public header only and defines no symbol outside namespace dovrik,
# and builds and runs examples/consumer against it through find_package and
# through pkg-config, and from source through add_subdirectory, where no
# private header is on its include path; runs the installed gatewarden-ctl
# and builds the login server's copy installed with the documentation on its
# own, through find_package; checks the installed gatewardend's example
# configuration with gatewardend --check; builds the Debian packages (the
# core's, gatewarden-ctl's and gatewardend's) and checks their contents,
# runs lintian on them, and installs, reinstalls, removes and purges them in
# the firewall sandbox, on overlays of /usr, /etc and /var
# (tests/package/install_purge_test.sh); builds the library shared, checks that it exports the public
# classes only and runs the unit tests against it; checks that a sanitizer
# build's installed CMake files pass no sanitizer to a consumer.  The
# consumer bans two addresses, so it runs with
# the tests' stand-in sudo first on PATH and never reaches a real firewall.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# The install and purge of the packages run in the firewall sandbox (ufw,
# iptables, iproute2), with sudo's visudo, systemd's sysusers and tmpfiles,
# and deb-systemd-helper.  gatewardend needs toml++, libsystemd, Hyperscan
# and RE2.
packages=(cmake g++ pkgconf libgtest-dev libgmock-dev faketime lintian dpkg-dev
  libcpp-httplib-dev libnftables-dev sudo systemd ufw iptables iproute2
  init-system-helpers libtomlplusplus-dev libsystemd-dev libhyperscan-dev libre2-dev)
scripts/install-missing "${packages[@]}"

work=$root/build/package
rm -rf "$work"
mkdir -p "$work"
jobs=$(nproc)
warnings="-Wall -Wextra -Wpedantic -Werror"
version=$(sed -n 's/^project(gatewarden VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

failed=0
not() { ! "$@"; }
# quietly <command...>: the command with its standard output dropped, so that
# check still prints its own line.
quietly() { "$@" >/dev/null; }
check() {  # check <description> <command...>
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}

# Runs a consumer binary in a directory of its own with the stand-in firewall
# answering every ban with success, and checks what it did.
run_consumer() {  # run_consumer <how it was built> <binary>
  local how=$1 binary=$2 dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  ln -s "$root/tests/fake-sudo" "$dir/sudo"
  printf 'Rule added\n' >"$dir/reply.prepend"
  # The firewall helper's stand-in, which the stand-in sudo runs: each cut of
  # one IPv4 address as the ss command it stands for, answered done.
  cat >"$dir/gatewarden-firewall" <<'HELPER'
#!/bin/sh
while read -r verb address; do
  [ "$verb" = cut ] && sudo -n ss -t -K dst "$address"
  printf 'done 0\n'
done
HELPER
  chmod +x "$dir/gatewarden-firewall"
  local status=0
  (cd "$dir" && GATEWARDEN_FAKE_DIR=$dir PATH="$dir:$PATH" \
    GATEWARDEN_FIREWALL_HELPER="$dir/gatewarden-firewall" "$binary" >out 2>err) || status=$?
  check "$how: consumer exits with 0 (was $status)" test "$status" -eq 0
  check "$how: consumer prints banned" test "$(cat "$dir/out")" = banned
  check "$how: nothing on standard error" test ! -s "$dir/err"
  # The two bans may come in one batch of the banning thread (both prepends,
  # then one cut for both) or in two.
  local record=$dir/record ip
  for ip in 203.0.113.7 192.0.2.1; do
    check "$how: the firewall saw the ban of $ip" \
      grep -qxF -- "-n ufw prepend deny from $ip to any" "$record"
    check "$how: and the closing of its connections" \
      grep -qE -- "^-n ss -t -K dst ([0-9. ]+ )?${ip//./\\.}( |\$)" "$record"
  done
  check "$how: through the firewall helper, started once" \
    test "$(grep -cxF -- "-n $dir/gatewarden-firewall" "$record")" -eq 1
  check "$how: and nothing else" \
    test "$(grep -cvE -- '^-n (ufw prepend deny from|ss -t -K dst|/)' "$record")" -eq 0
  check "$how: the ban file lists both" test "$(sed -E 's/-[0-9]+$/-<start>/' "$dir/bans.db")" = \
    $'203.0.113.7-<start>\n192.0.2.1-<start>'
}

echo "-- static library, installed into a staging prefix"
# Configured for /usr as the Debian package needs; the staging install only
# changes the prefix, which the CMake files and gatewarden.pc follow.
cmake -S . -B "$work/static" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DGATEWARDEN_BUILD_TESTS=OFF -DGATEWARDEN_BUILD_DEMO=OFF \
  "-DGATEWARDEN_PACKAGE_CONTACT=gatewarden CI <ci@gatewarden.invalid>" >/dev/null
cmake --build "$work/static" -j "$jobs" >/dev/null
stage=$work/stage
cmake --install "$work/static" --prefix "$stage" >/dev/null
check "only the public header is installed" \
  test "$(cd "$stage" && find include -type f)" = include/gatewarden.hpp
header_version=$(sed -n 's/^#define GATEWARDEN_VERSION_[A-Z]* \([0-9]*\)$/\1/p' \
  "$stage/include/gatewarden.hpp" | paste -sd.)
check "the header's version macros say $version (was $header_version)" \
  test "$header_version" = "$version"
# Every symbol that the library defines for a linker is in namespace dovrik
# but those of the standard library's templates and the compiler's helpers.
foreign=$(nm -C --defined-only --extern-only "$(find "$stage" -name libgatewarden.a)" |
  awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -Ev '^(dovrik::|(typeinfo|typeinfo name|vtable|guard variable) for (dovrik|std)::|std::|__gnu_cxx::|void std::|DW\.ref\.)' || true)
check "the static library defines nothing outside dovrik${foreign:+ (but: $foreign)}" \
  test -z "$foreign"
# Every relative link of the installed README and docs leads to an installed
# file, as it does in the source tree.
broken=()
while IFS= read -r -d '' page; do
  while IFS= read -r target; do
    target=${target%%#*}
    case $target in "" | *://* | mailto:*) continue ;; esac
    [ -e "$(dirname "$page")/$target" ] || broken+=("${page#"$stage"/}:$target")
  done < <(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//')
done < <(find "$stage/share/doc/gatewarden" -name '*.md' -print0)
check "the installed docs' links all lead to installed files${broken:+ (not: ${broken[*]})}" \
  test "${#broken[@]}" -eq 0

echo "-- consumer through find_package"
cmake -S examples/consumer -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$warnings" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
run_consumer find_package "$work/consumer-cmake/consumer"

echo "-- the installed gatewarden-ctl and login server"
check "gatewarden-ctl is installed and answers --help" quietly "$stage/bin/gatewarden-ctl" --help
check "its manual page is installed, compressed" \
  gzip -t "$stage/share/man/man1/gatewarden-ctl.1.gz"
login_copy=$stage/share/doc/gatewarden/examples/login-server
if cmake -S "$login_copy" -B "$work/login-server" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$warnings" >"$work/login-server.log" 2>&1 &&
  cmake --build "$work/login-server" -j "$jobs" >>"$work/login-server.log" 2>&1; then
  echo "ok: the installed login server's copy builds on its own through find_package"
else
  cat "$work/login-server.log"
  echo "FAILED: the installed login server's copy does not build on its own"
  failed=1
fi
check "and answers --help" quietly "$work/login-server/gatewarden-login-server" --help
check "the installed gatewardend accepts its example configuration" quietly \
  "$stage/sbin/gatewardend" --check --config "$stage/share/doc/gatewardend/examples/gatewardend.toml"

echo "-- consumer through pkg-config"
pc_dir=$(dirname "$(find "$stage" -name gatewarden.pc)")
check "pkg-config reports version $version" \
  test "$(PKG_CONFIG_PATH=$pc_dir pkg-config --modversion gatewarden)" = "$version"
# shellcheck disable=SC2046,SC2086  # the flags are meant to split into words
c++ -std=c++17 $warnings examples/consumer/main.cpp -o "$work/consumer-pkg-config" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs gatewarden)
run_consumer pkg-config "$work/consumer-pkg-config"

echo "-- consumer with gatewarden as a subdirectory"
cmake -S examples/consumer -B "$work/consumer-subdir" -DGATEWARDEN_SOURCE_DIR="$root" \
  -DCMAKE_CXX_FLAGS="$warnings" >/dev/null
cmake --build "$work/consumer-subdir" -j "$jobs" >/dev/null
check "subdirectory: no tests and no demonstration are built" \
  test ! -e "$work/consumer-subdir/gatewarden/tests" -a \
       ! -e "$work/consumer-subdir/gatewarden/gatewarden-demo"
run_consumer add_subdirectory "$work/consumer-subdir/consumer"
# The include path that the subdirectory gives its consumer reaches the
# public header and none of the private ones.
includes=$(sed -n 's/^CXX_INCLUDES = //p' "$work/consumer-subdir/CMakeFiles/consumer.dir/flags.make")
compiles() {  # compiles <header>
  # shellcheck disable=SC2086  # the include flags are meant to split into words
  echo "#include <$1>" | c++ -std=c++17 $includes -fsyntax-only -x c++ - 2>/dev/null
}
check "subdirectory: the consumer includes gatewarden.hpp" compiles gatewarden.hpp
for header in lib/*.hpp; do
  check "subdirectory: the consumer cannot include $(basename "$header")" \
    not compiles "$(basename "$header")"
done

echo "-- Debian packages"
(cd "$work/static" && cpack -G DEB >/dev/null)
deb=$(find "$work/static" -maxdepth 1 -name 'libgatewarden-dev_*.deb')
ctl_deb=$(find "$work/static" -maxdepth 1 -name 'gatewarden-ctl_*.deb')
daemon_deb=$(find "$work/static" -maxdepth 1 -name 'gatewardend_*.deb')
check "the core's package, gatewarden-ctl's and gatewardend's were made, and no other" \
  test "$(echo "$deb" | wc -w)" -eq 1 -a "$(echo "$ctl_deb" | wc -w)" -eq 1 -a \
  "$(echo "$daemon_deb" | wc -w)" -eq 1 -a \
  "$(find "$work/static" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
ctl_listing=$(dpkg-deb -c "$ctl_deb" | awk '{print $6}')
daemon_listing=$(dpkg-deb -c "$daemon_deb" | awk '{print $6}')
libdir=usr/lib/$(gcc -print-multiarch)
expected=(
  ./usr/include/gatewarden.hpp
  "./$libdir/libgatewarden.a"
  "./$libdir/cmake/gatewarden/gatewarden-config.cmake"
  "./$libdir/cmake/gatewarden/gatewarden-config-version.cmake"
  "./$libdir/cmake/gatewarden/gatewarden-targets.cmake"
  "./$libdir/pkgconfig/gatewarden.pc"
  ./usr/share/doc/gatewarden/README.md
  ./usr/share/doc/gatewarden/LICENSE
  ./usr/share/doc/gatewarden/docs/behaviour.md
  ./usr/share/doc/gatewarden/docs/ban-file-cost.png
  ./usr/share/doc/gatewarden/examples/consumer/main.cpp
  ./usr/share/doc/gatewarden/examples/login-server/main.cpp
  ./usr/share/doc/gatewarden/examples/login-server/CMakeLists.txt
  ./usr/libexec/gatewarden/gatewarden-firewall
  ./usr/share/doc/gatewarden/include/gatewarden.hpp
  ./usr/share/doc/libgatewarden-dev/copyright
  ./usr/share/doc/libgatewarden-dev/changelog.gz
  ./usr/share/lintian/overrides/libgatewarden-dev
  ./usr/lib/sysusers.d/gatewarden.conf
  ./usr/lib/tmpfiles.d/gatewarden.conf
  ./usr/share/gatewarden/sudoers.d/gatewarden
)
for path in "${expected[@]}"; do
  check "package holds $path" grep -qxF "$path" <<<"$listing"
done
for path in ./usr/bin/gatewarden-ctl ./usr/share/man/man1/gatewarden-ctl.1.gz \
  ./usr/share/doc/gatewarden-ctl/copyright ./usr/share/doc/gatewarden-ctl/changelog.gz; do
  check "gatewarden-ctl's package holds $path" grep -qxF "$path" <<<"$ctl_listing"
done
for path in ./usr/sbin/gatewardend ./usr/share/man/man8/gatewardend.8.gz \
  ./usr/lib/systemd/system/gatewardend.service ./usr/lib/sysusers.d/gatewardend.conf \
  ./etc/gatewarden/gatewardend.toml ./usr/share/doc/gatewardend/copyright \
  ./usr/share/doc/gatewardend/changelog.gz; do
  check "gatewardend's package holds $path" grep -qxF "$path" <<<"$daemon_listing"
done
check "gatewardend's package depends on the core's of its version" \
  grep -qF "libgatewarden-dev (= $version)" <(dpkg-deb -f "$daemon_deb" Depends)
check "and lists its configuration as a conffile" \
  test "$(dpkg-deb -I "$daemon_deb" conffiles)" = /etc/gatewarden/gatewardend.toml
check "the core's package holds no program" not grep -q '^\./usr/bin/.' <<<"$listing"
check "package's postinst makes the group and the lock file" \
  grep -q 'systemd-tmpfiles --create gatewarden.conf' <(dpkg-deb -I "$deb" postinst)
check "the core's description names both backends" \
  grep -q 'nftables' <(dpkg-deb -f "$deb" Description)
check "package holds no other header" \
  test "$(grep -v '^\./usr/share/doc/' <<<"$listing" | grep -cE '\.(h|hpp)$')" -eq 1
check "package installs nothing outside /usr but gatewardend's configuration" \
  test -z "$(grep -v '^\./usr/' <<<"$listing"$'\n'"$ctl_listing"$'\n'"$daemon_listing" |
    grep -vxE '\./|\./etc/|\./etc/gatewarden/|\./etc/gatewarden/gatewardend\.toml')"
# Every tag of every level counts; those drawn on purpose are overridden in
# packaging/debian/lintian-overrides, with the reason.
if lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
  "$deb" "$ctl_deb" "$daemon_deb" >"$work/lintian.log" 2>&1; then
  echo "ok: lintian finds nothing in the packages"
else
  cat "$work/lintian.log"
  echo "FAILED: lintian"
  failed=1
fi
# Installed and purged for real, in the sandbox; a skip (no namespaces) fails
# under CI=true, where every tool is there.
status=0
timeout 300 scripts/fw-sandbox bash tests/package/install_purge_test.sh "$deb" "$ctl_deb" "$daemon_deb" \
  >"$work/install-purge.log" 2>&1 || status=$?
sed 's/^/  /' "$work/install-purge.log"
if [ "$status" -eq 77 ] && [ "${CI:-}" != true ]; then
  echo "skipped: the packages' install and purge (no sandbox here)"
else
  check "the packages install, set themselves up, reinstall, remove and purge cleanly (status $status)" test "$status" -eq 0
fi
dpkg-deb -x "$deb" "$work/deb-root"
check "packaged gatewarden.pc names /usr" \
  grep -qx 'prefix=/usr' "$work/deb-root/$libdir/pkgconfig/gatewarden.pc"
cmake -S examples/consumer -B "$work/consumer-deb" -DCMAKE_PREFIX_PATH="$work/deb-root/usr" \
  -DCMAKE_CXX_FLAGS="$warnings" >/dev/null
cmake --build "$work/consumer-deb" >/dev/null
run_consumer "package's CMake files" "$work/consumer-deb/consumer"

echo "-- without GoogleTest"
# Configure as the README's quick start does, with GoogleTest hidden: the
# library and the demonstration are built, and one line says why the tests
# are off.  Asked for explicitly, the tests stop the configuration.
no_gtest=$work/no-gtest
status=0
cmake -S . -B "$no_gtest" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$no_gtest.log" 2>&1 || status=$?
check "configure goes on without GoogleTest (was $status)" test "$status" -eq 0
check "and says in one line why the tests are off" \
  test "$(grep -c '^-- gatewarden: tests are off: GoogleTest with GoogleMock was not found' "$no_gtest.log")" -eq 1
status=0
cmake --build "$no_gtest" -j "$jobs" >"$no_gtest-build.log" 2>&1 || status=$?
check "library and demonstration build without GoogleTest (was $status)" \
  test "$status" -eq 0 -a -e "$no_gtest/libgatewarden.a" -a -x "$no_gtest/gatewarden-demo"
check "no tests are configured" test ! -e "$no_gtest/tests"
status=0
cmake -S . -B "$work/no-gtest-asked" -DGATEWARDEN_BUILD_TESTS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/no-gtest-asked.log" 2>&1 || status=$?
check "tests asked for without GoogleTest stop the configuration" \
  grep -q 'GATEWARDEN_BUILD_TESTS is ON, but GoogleTest' "$work/no-gtest-asked.log"
check "with a failure status (was $status)" test "$status" -ne 0

echo "-- shared library"
# The tests against the real firewall are not run here, so not built either.
cmake -S . -B "$work/shared" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DGATEWARDEN_BUILD_TESTS=ON -DGATEWARDEN_BUILD_DEMO=ON -DGATEWARDEN_SANDBOX_TESTS=OFF >/dev/null
cmake --build "$work/shared" -j "$jobs" >/dev/null
soname=$(readelf -d "$work/shared/libgatewarden.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
major=${version%%.*}
if [ "$major" = 0 ]; then minor=${version#*.}; soversion=0.${minor%%.*}; else soversion=$major; fi
check "SONAME is libgatewarden.so.$soversion (was $soname)" test "$soname" = "libgatewarden.so.$soversion"
check "the tests link the shared library" \
  grep -q "libgatewarden.so.$soversion =>" <(ldd "$work/shared/tests/manager_test")
exported=$(nm -D -C --defined-only "$work/shared/libgatewarden.so" |
  awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -Ev '^(dovrik::gatewarden::|(typeinfo|typeinfo name|vtable) for std::|std::|void std::)' || true)
check "the shared library exports the manager only${exported:+ (and: $exported)}" \
  test -z "$exported"
# The tests against the real firewall prove nothing more here.  Some of the
# others mostly wait, so more run at once than there are cores, as in
# scripts/test.
if ctest --test-dir "$work/shared" --output-on-failure -j "$((jobs + 4))" -LE firewall \
  >"$work/shared-ctest.log" 2>&1; then
  echo "ok: unit tests pass against the shared library"
else
  cat "$work/shared-ctest.log"
  echo "FAILED: unit tests against the shared library"
  failed=1
fi
cmake --install "$work/shared" --prefix "$work/stage-shared" >/dev/null
cmake -S examples/consumer -B "$work/consumer-shared" \
  -DCMAKE_PREFIX_PATH="$work/stage-shared" -DCMAKE_CXX_FLAGS="$warnings" >/dev/null
cmake --build "$work/consumer-shared" >/dev/null
check "the shared consumer links libgatewarden.so.$soversion" \
  grep -q "libgatewarden.so.$soversion =>" <(ldd "$work/consumer-shared/consumer")
run_consumer "find_package, shared" "$work/consumer-shared/consumer"

echo "-- sanitizer build, installed"
# The library alone: the programs (gatewarden-ctl, gatewardend, the firewall
# helper) install no CMake files and no gatewarden.pc.
cmake -S . -B "$work/sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DGATEWARDEN_SANITIZE=address;undefined" -DGATEWARDEN_BUILD_TESTS=OFF \
  -DGATEWARDEN_BUILD_DEMO=OFF -DGATEWARDEN_CTL=OFF -DGATEWARDEN_DAEMON=OFF \
  -DGATEWARDEN_FIREWALL_HELPER=OFF >/dev/null
cmake --build "$work/sanitized" -j "$jobs" >/dev/null
cmake --install "$work/sanitized" --prefix "$work/stage-sanitized" >/dev/null
check "the installed CMake files and gatewarden.pc pass no -fsanitize" \
  not grep -rq --include='*.cmake' --include='*.pc' -- -fsanitize "$work/stage-sanitized"

exit "$failed"
