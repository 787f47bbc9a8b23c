#!/usr/bin/env bash
# The demonstration program against the sandbox's real ufw, on a clock twenty
# times faster than the real one (about 12 s for its 202 seconds).
# Runs inside scripts/fw-sandbox, as root.  Usage: demo_on_firewall.sh <gatewarden-demo>
set -uo pipefail
source "$(dirname "$0")/../check.sh"
demo=$1
banned_rule='-A ufw-user-input -s 192.168.2.75/32 -j DROP'

work=$(mktemp -d /tmp/gatewarden-fw-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

user_rules() { iptables -S ufw-user-input | grep '^-A' || true; }
rule_shown() { test "$(user_rules)" = "$banned_rule"; }
listed() { grep -Eq '^192\.168\.2\.75-[0-9]+$' gatewarden.db 2>/dev/null; }

check "no deny rule before the demonstration" test -z "$(user_rules)"

timeout -k 5 40 faketime -f '+0 x20' "$demo" >out 2>err &
demo_pid=$!

# Banned from about 2 s to about 120 s of the demonstration's clock.
check "the ban file lists 192.168.2.75 while it is banned" until_true 5 listed
check "the ban file lists nothing else" test "$(wc -l <gatewarden.db)" -eq 1
# Listed before its command runs: the rule follows.
check "iptables shows the DROP rule while it is banned" until_true 5 rule_shown
check "ufw status shows the deny rule" \
  grep -Eq 'DENY( IN)? +192\.168\.2\.75 ' <(ufw status)

wait "$demo_pid"
status=$?
check "exit status 0 (was $status)" test "$status" -eq 0
check "output is 0 then 1 (was: $(tr '\n' ' ' <out))" test "$(cat out)" = $'0\n1'
check "standard error names the ban file" grep -qx "gatewarden-demo: ban file $PWD/gatewarden.db" err
check "and holds nothing else" \
  test -z "$(without_sudo_host_warning err | grep -v '^gatewarden-demo: ban file ')"
[ -s err ] && sed 's/^/stderr: /' err
check "no deny rule is left" test -z "$(user_rules)"
check "the ban file is empty at the end" test -f gatewarden.db -a ! -s gatewarden.db
exit "$failed"
