#!/usr/bin/env bash
# What scripts/demo --fast shows a newcomer, inside scripts/fw-sandbox: the
# DROP rule and the ban file line while 192.168.2.75 is banned, neither after
# the lift, and its closing line of success.
# Usage: demo_narration_test.sh <scripts/demo-in-sandbox> <gatewarden-demo>
set -uo pipefail
source "$(dirname "$0")/../check.sh"
narrator=$1
demo=$2

work=$(mktemp -d /tmp/gatewarden-fw-narration.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

section() {  # section <heading>: the lines shown under it, up to the next empty line
  awk -v heading="== $1" '$0 == heading { on = 1; next } /^$/ { on = 0 } on' out
}

timeout -k 5 45 "$narrator" "$demo" --fast >out 2>&1
status=$?
sed 's/^/| /' out
check "exit status 0 (was $status)" test "$status" -eq 0
check "while banned, iptables shows the DROP rule" \
  grep -qx -- '    -A ufw-user-input -s 192.168.2.75/32 -j DROP' <(section "While 192.168.2.75 is banned")
check "while banned, ufw status shows the deny rule" \
  grep -Eq 'DENY +192\.168\.2\.75' <(section "While 192.168.2.75 is banned")
check "while banned, the ban file lists it" \
  grep -Eqx '    192\.168\.2\.75-[0-9]+' <(section "While 192.168.2.75 is banned")
check "before the ban, no deny rule" \
  test -z "$(section 'Before the demonstration: no deny rule' | grep -E 'DROP|DENY')"
check "after the lift, no deny rule and an empty ban file" \
  test -z "$(section 'After the sweeper lifted the ban' | grep -E 'DROP|DENY|192\.168')"
check "it closes with its line of success" \
  grep -qx 'The library banned 192.168.2.75 in a real ufw firewall and lifted the ban again.' out
exit "$failed"
