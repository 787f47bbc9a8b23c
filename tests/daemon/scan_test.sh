#!/usr/bin/env bash
# gatewardend scan as a user runs it: the counts of the real sshd's lines
# (the corpus), with --list the addresses first; a last line without its
# line feed and CR LF line ends count alike; a log larger than the scan's
# block of lines is counted whole; a mistake of the command line or an
# unknown preset is exit status 2, a file that cannot be read 1.
# Usage: scan_test.sh <gatewardend> <corpus folder>
set -uo pipefail
gatewardend=$1
corpus=$2
source "$(dirname "$0")/../check.sh"
work=$(mktemp -d /tmp/gatewarden-scan.XXXXXX)
trap 'rm -rf "$work"' EXIT

# summary OUTPUT: the last line without its seconds.
summary() { tail -n 1 <<<"$1" | sed 's/ seconds=[0-9.]*$//'; }

out=$("$gatewardend" scan --preset sshd --list "$corpus/sshd.log")
check "sshd: the counts of the corpus" \
  test "$(summary "$out")" = "lines=$(wc -l <"$corpus/sshd.log") matched=$(grep -vcx -- - "$corpus/sshd.expected") addresses=3"
check "sshd: --list gives each address and its count first" \
  test "$(head -n 3 <<<"$out")" = "$(grep -vx -- - "$corpus/sshd.expected" | sort | uniq -c | awk '{ print $2, $1 }' | sort)"
check "sshd: the summary has its seconds" grep -qE ' seconds=[0-9]+\.[0-9]{3}$' <<<"$out"

printf 'Failed password for root from 192.0.2.10 port 1 ssh2\r\nFailed password for root from 192.0.2.11 port 2 ssh2' >"$work/crlf.log"
check "CR LF and a last line without its line feed" \
  test "$(summary "$("$gatewardend" scan --preset sshd "$work/crlf.log")")" = "lines=2 matched=2 addresses=2"

# More lines than one read of the scan takes (256 KiB), many times over.
for _ in $(seq 120000); do
  echo "Dec 26 10:00:00 gw sshd[1]: Failed password for invalid user oracle from 198.51.100.9 port 4242 ssh2"
done >"$work/big.log"
check "a large log is counted whole" \
  test "$(summary "$("$gatewardend" scan --preset sshd "$work/big.log")")" = "lines=120000 matched=120000 addresses=1"

status_of() { "$@" >/dev/null 2>&1; echo $?; }
check "an unknown preset: status 2" test "$(status_of "$gatewardend" scan --preset nosuch "$corpus/sshd.log")" = 2
check "no file: status 2" test "$(status_of "$gatewardend" scan --preset sshd)" = 2
check "a file that is not there: status 1" test "$(status_of "$gatewardend" scan --preset sshd "$work/none.log")" = 1
exit "$failed"
