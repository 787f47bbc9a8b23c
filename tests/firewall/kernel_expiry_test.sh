#!/usr/bin/env bash
# With the nftables backend a ban outlives its server: the kernel lifts it at
# its time although the server was killed with SIGKILL, and nobody lifts it.
# Runs inside scripts/fw-sandbox, as root.
#
# The server (line_login_server) starts with a ban file that lists the
# attacker's mapped address with 20 s of its 60 minutes left, and puts that
# ban back into the kernel with the time it has left; and a ban of a length
# of its own (a repeat offender's 2 h), begun 2 h less 20 s ago, which goes
# back with its 20 s, where the ban duration would have left none.  The attacker probes
# the server's port from a namespace of its own: while banned, its packets
# are dropped and a connection attempt times out; once the element expires,
# the port answers at once (refused, since the server is gone).
# Usage: kernel_expiry_test.sh <line_login_server>
set -uo pipefail
server_binary=$1
firewall_backend=nftables
source "$(dirname "$0")/client-namespaces.sh"
port=7071
left=20

server=
stop_server() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  wait 2>/dev/null
}
open_clients kernel-expiry "$port"

# probe: "dropped" when a connection attempt gets no answer within 1 s,
# "answered" when the port answers (accepts or refuses).
probe() {
  local status=0
  in_attacker timeout 1 bash -c "exec 3<>/dev/tcp/192.0.2.1/$port" 2>/dev/null || status=$?
  if [ "$status" -eq 124 ]; then echo dropped; else echo answered; fi
}
answered() { [ "$(probe)" = answered ]; }
check "before the ban the port answers the attacker" answered

started=$(date +%s)
{
  echo "::ffff:192.0.2.10-$((started - 3600 + left))"
  echo "192.0.2.11-$((started - 7200 + left))-7200"
} >bans.db
"$server_binary" "$port" right-password bans.db 5 nftables >server.log 2>server.err &
server=$!
check "the server listens" until_true 10 grep -qx listening server.log
listing=$(nft list set inet gatewarden banned4)
echo "the set: $(echo "$listing" | grep elements)"
check "the ban is back in the kernel under the IPv4 address" rule_for 192.0.2.10
seconds=$(echo "$listing" | sed -nE 's/.*192\.0\.2\.10 timeout ([0-9]+)s.*/\1/p')
check "its timeout is the time it has left (${seconds:-none} s of $left)" \
  test -n "$seconds" -a "${seconds:-99}" -le "$left" -a "${seconds:-0}" -ge $((left - 10))
own=$(echo "$listing" | sed -nE 's/.*192\.0\.2\.11 timeout ([0-9]+)s.*/\1/p')
check "a ban of its own length is back with what that leaves (${own:-none} s of $left)" \
  test -n "$own" -a "${own:-99}" -le "$left" -a "${own:-0}" -ge $((left - 10))

kill -9 "$server"
wait "$server" 2>/dev/null
server=
killed=$(date +%s)
check "after SIGKILL the attacker is still banned" rule_for 192.0.2.10
check "after SIGKILL the attacker's packets are still dropped" test "$(probe)" = dropped

check "the kernel lifts the ban at its time" until_true $((left + 15)) no_rule_for 192.0.2.10
lifted=$(date +%s)
check "then the port answers the attacker" until_true 5 answered
echo "killed $((killed - started)) s after the start, lifted by the kernel $((lifted - started)) s after it"
check "not lifted before its time" test $((lifted - started)) -ge $((left - 1))
check "nothing on the server's standard error" test ! -s server.err
exit "$failed"
