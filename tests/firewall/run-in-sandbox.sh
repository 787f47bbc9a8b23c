#!/usr/bin/env bash
# Runs one real-firewall test in scripts/fw-sandbox and checks that the host's
# firewall, ufw files and user and sudo databases are the same afterwards.
# Exits 77 (skipped) with the reason when the test cannot run here.
# Usage: run-in-sandbox.sh [--allow-first] COMMAND [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/../../scripts/fw-sandbox

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the real-firewall tests run as root (CI does)"
for tool in sudo ufw iptables ip6tables nft faketime unshare; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (bash scripts/test installs it as root)"
done

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
before=$("$here/host-state.sh")
status=0
# Bounded below the test's own time limit, so that the host is still checked.
timeout -k 5 80 "$sandbox" "$@" 2>"$errors" || status=$?
cat "$errors" >&2
[ "$status" -ne 124 ] || echo "FAILED: the test did not end within 80 seconds"
after=$("$here/host-state.sh")

if [ "$before" != "$after" ]; then
  echo "FAILED: the host's firewall or files changed:"
  diff <(echo "$before") <(echo "$after")
  exit 1
fi
if [ "$status" -eq 77 ]; then
  # The sandbox says why it could not be made; a test that skipped itself
  # has said so already.
  reason=$(grep -m1 '^fw-sandbox: ' "$errors")
  [ -z "$reason" ] || skip "${reason#fw-sandbox: }"
fi
exit "$status"
