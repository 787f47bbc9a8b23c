#!/usr/bin/env bash
# With the nftables backend, a flushed ruleset ("nft flush ruleset", which
# /etc/nftables.conf runs at every start and reload of nftables.service)
# takes the library's table and every ban with it.  The next ban makes the
# table again and goes in, and the next sweep puts the earlier bans back,
# each with the time it has left: the attacker is kept out again.  Runs
# inside scripts/fw-sandbox, as root.
#
# The server (control_server) runs on a clock sixty times faster than the
# real one, so that a sweep comes about every real second; gatewarden-ctl
# bans through its control socket, and the attacker's connections from a
# namespace of its own show whether its packets are dropped.
# Usage: nftables_flush_test.sh <control_server> <gatewarden-ctl>
set -uo pipefail
server_binary=$1
ctl=$2
firewall_backend=nftables
source "$(dirname "$0")/client-namespaces.sh"
needs_tools nft faketime
port=7074

server=
stop_server() {
  [ -n "$server" ] && exec 7>&- && wait "$server" 2>/dev/null
}
open_clients nft-flush "$port"
socket=$work/control.sock

# The server runs until its standard input, this pipe, is closed, or for an
# hour of its clock (a real minute).
mkfifo input
faketime -f '+0 x60' "$server_binary" "$port" "$work/bans.db" "$socket" nftables 3600 \
  <input >server.log 2>server.err &
server=$!
exec 7>input
check "the server listens" until_true 10 grep -qx listening server.log
ctl() { "$ctl" --socket "$socket" "$@" >/dev/null; }

# kept_out <address>: a connection attempt to the server gets no answer
# within a second.
kept_out() {
  local status=0
  in_attacker timeout 1 bash -c "exec 3<>/dev/tcp/$1/$port" 2>/dev/null || status=$?
  [ "$status" -eq 124 ]
}
attacker_kept_out() { kept_out 192.0.2.1 && kept_out 2001:db8:a::1; }
both_back() { rule_for 192.0.2.10 && rule_for 2001:db8:a::10; }

check "the attacker's addresses are banned" ctl ban 192.0.2.10
check "over both families" ctl ban 2001:db8:a::10
check "their elements are in the kernel" both_back
check "the attacker is kept out" attacker_kept_out

nft flush ruleset
check "the next ban is confirmed" ctl ban 192.0.2.99
check "and its element is in the kernel" rule_for 192.0.2.99
check "the next sweep puts the earlier bans back" until_true 20 both_back
check "the attacker is kept out again" until_true 10 attacker_kept_out

# The time it has left, not a new hour: the flush came a few of the
# server's minutes after the ban.
timeout=$(nft -j list set inet gatewarden banned4 |
  grep -oE '"val": "192\.0\.2\.10", "timeout": [0-9]+' | grep -oE '[0-9]+$')
check "it went back with the time it has left (${timeout:-no} s of 3600)" \
  test -n "$timeout" -a "${timeout:-3600}" -lt 3600 -a "${timeout:-0}" -gt 3000
check "the log says that the table was made again" \
  grep -q "making the table again" server.log
check "and that the bans were put back" \
  grep -qE 'log: event=bans_put_back message="check of the table inet gatewarden: [12] of the 3 bans listed are missing from the table; putting them back' server.log
check "nothing on the server's standard error" test ! -s server.err
grep '^log: ' server.log
exit "$failed"
