#!/usr/bin/env bash
# The nftables backend beside an enabled ufw and another nftables table.
# Runs inside scripts/fw-sandbox, as root.
#
# A server (line_login_server, nftables) starts with a ban file that lists
# the attacker's two addresses with 30 minutes of their 60 left.  The
# attacker's packets are dropped, over IPv4 and IPv6, while ufw is reloaded,
# disabled and enabled again; the legit client gets through all along.  A
# second start of the server keeps the elements and does not double the
# chain's rules.  A table of another program is never changed.  Then a
# server on a clock sixty times faster than the real one lifts both bans at
# its first sweeps, also the one whose element was deleted by hand before:
# a lift of an element that is gone counts as done.  The chain lets
# loopback through even with 127.0.0.1 and ::1 in its sets.
#
# Two managers of tables of their own, B (the default table, 60-minute
# bans) and A ("gatewarden_a", 1-minute bans, on the fast clock), both hold
# a ban of 198.51.100.60 from their ban files: A's sweeper lifts its own,
# B's element stays and B keeps the address out.
# Usage: nftables_coexistence_test.sh <line_login_server>
set -uo pipefail
server_binary=$1
firewall_backend=nftables
source "$(dirname "$0")/client-namespaces.sh"
needs_tools nft faketime curl
port=7073

server=
other_server=
stop_server() {
  local pid
  for pid in $server $other_server; do
    stop_process "$pid"
    wait "$pid" 2>/dev/null
  done
  server= other_server=
}
open_clients nft-coexistence "$port"

# Another program's table, with a set element and a rule of its own.
nft 'add table inet neighbour; add set inet neighbour keep { type ipv4_addr; };
  add element inet neighbour keep { 198.51.100.99 };
  add chain inet neighbour input { type filter hook input priority filter + 5; policy accept; };
  add rule inet neighbour input ip saddr @keep accept'
neighbour() { nft list table inet neighbour; }
neighbour_before=$(neighbour)

# probe <namespace runner> <address>: "dropped" when a connection attempt
# gets no answer within 1 s, "answered" when the port accepts or refuses it,
# and what went wrong otherwise (the network not up yet, say).
probe() {
  local status=0 error
  error=$("$1" timeout 1 bash -c "exec 3<>/dev/tcp/$2/$port" 2>&1) || status=$?
  if [ "$status" -eq 124 ]; then
    echo dropped
  elif [ "$status" -eq 0 ] || [[ $error == *"Connection refused"* ]]; then
    echo answered
  else
    echo "error: ${error##*: }"
  fi
}
# Out: no attempt reaches the port (an error of the attacker's own network
# stack is no entrance either).
attacker_out() {
  [ "$(probe in_attacker 192.0.2.1)" != answered ] &&
    [ "$(probe in_attacker 2001:db8:a::1)" != answered ]
}
attacker_in() {
  [ "$(probe in_attacker 192.0.2.1)" = answered ] &&
    [ "$(probe in_attacker 2001:db8:a::1)" = answered ]
}
legit_in() {
  [ "$(probe in_legit 198.51.100.1)" = answered ] &&
    [ "$(probe in_legit 2001:db8:b::1)" = answered ]
}
rules_in_chain() { nft list chain inet gatewarden input | grep -cE 'saddr @banned[46](net)? drop'; }

ban_file() {  # ban_file <seconds left of 60 minutes>
  local start=$(($(date +%s) - 3600 + $1))
  printf '%s\n' "::ffff:192.0.2.10-$start" "2001:db8:a::10-$start" >bans.db
}
ban_file 1800
"$server_binary" "$port" right bans.db 5 nftables >server.log 2>server.err &
server=$!
check "the server listens" until_true 10 grep -qx listening server.log
check "the IPv4 ban is in the kernel" rule_for 192.0.2.10
check "the IPv6 ban is in the kernel" rule_for 2001:db8:a::10
check "the attacker is out over both families" attacker_out
check "the legit client gets through" legit_in
# Loopback is never dropped by the chain, whatever its sets hold: elements
# for 127.0.0.1 and ::1, which the library never makes, put in by hand.
nft 'add element inet gatewarden banned4 { 127.0.0.1 timeout 60s }; add element inet gatewarden banned6 { ::1 timeout 60s }'
loopback=$(probe env 127.0.0.1) loopback6=$(probe env ::1)
check "with 127.0.0.1 and ::1 in the sets, loopback is answered (IPv4 $loopback, IPv6 $loopback6)" \
  test "$loopback" = answered -a "$loopback6" = answered
nft 'delete element inet gatewarden banned4 { 127.0.0.1 }; delete element inet gatewarden banned6 { ::1 }'
for step in reload disable enable; do
  ufw --force "$step" >/dev/null 2>&1
  # ufw applies its sysctls at enable; the links may need a moment then.
  check "after ufw $step the legit client gets through" until_true 5 legit_in
  v4=$(probe in_attacker 192.0.2.1) v6=$(probe in_attacker 2001:db8:a::1)
  check "after ufw $step the attacker is still out (IPv4 $v4, IPv6 $v6)" \
    test "$v4" != answered -a "$v6" != answered
done
check "ufw is active again" grep -q "Status: active" <(ufw status)
check "ufw holds no rule of the library" \
  test -z "$( (iptables -S ufw-user-input; ip6tables -S ufw6-user-input) | grep -E '192\.0\.2\.10|2001:db8:a::10')"
stop_server

"$server_binary" "$port" right bans.db 5 nftables >server2.log 2>server2.err &
server=$!
check "a second server listens" until_true 10 grep -qx listening server2.log
check "its start kept the chain at four rules (has $(rules_in_chain))" test "$(rules_in_chain)" -eq 4
check "the elements are still there" rule_for 192.0.2.10
check "the attacker is still out" attacker_out
stop_server

# Two minutes of the sped-up clock left: the kernel would keep the elements
# for two real minutes, the sweeper lifts them within its first sweeps.
ban_file 120
faketime -f '+0 x60' "$server_binary" "$port" right bans.db 5 nftables >server3.log 2>server3.err &
server=$!
check "a server on the fast clock listens" until_true 10 grep -qx listening server3.log
nft delete element inet gatewarden banned4 '{ 192.0.2.10 }'
check "the sweeper lifts both bans and empties the ban file" until_true 20 test ! -s bans.db
check "the IPv6 element is gone" no_rule_for 2001:db8:a::10
check "the attacker gets through again" attacker_in
stop_server

# from_60: the probe of the port from 198.51.100.60, a second address of the
# legit client's namespace; nothing listens there now, so an answer is a
# refusal.
in_legit ip addr add 198.51.100.60/24 dev eth0
from_60() {
  local status=0
  in_legit curl -s -o /dev/null --interface 198.51.100.60 --connect-timeout 1 \
    "telnet://198.51.100.1:$port" </dev/null || status=$?
  case $status in
    28) echo dropped ;;
    7) echo answered ;;
    *) echo "curl exit status $status" ;;
  esac
}
check "198.51.100.60 is answered before the bans" until_true 5 test "$(from_60)" = answered
in_table() { nft get element inet "$1" banned4 '{ 198.51.100.60 }' >/dev/null 2>&1; }
echo "::ffff:198.51.100.60-$(date +%s)" >b.db
"$server_binary" $((port + 1)) right b.db 5 nftables gatewarden 60 >b.log 2>b.err &
other_server=$!
check "B listens" until_true 10 grep -qx listening b.log
echo "::ffff:198.51.100.60-$(date +%s)" >a.db
faketime -f '+0 x60' "$server_binary" $((port + 2)) right a.db 5 nftables gatewarden_a 1 \
  >a.log 2>a.err &
server=$!
check "A listens" until_true 10 grep -qx listening a.log
check "A's table holds its ban" in_table gatewarden_a
check "B's table holds its ban" in_table gatewarden
check "A's sweeper lifts its ban and empties its ban file" until_true 20 test ! -s a.db
check "A's element is gone" until_true 5 eval '! in_table gatewarden_a'
check "B's element stays" in_table gatewarden
check "B still lists its ban" grep -q '^::ffff:198\.51\.100\.60-' b.db
check "B keeps 198.51.100.60 out (probe: $(from_60))" test "$(from_60)" = dropped
check "the legit client's own address gets through" legit_in
stop_server

check "the other table is unchanged" test "$(neighbour)" = "$neighbour_before"
check "nothing on the servers' standard error" \
  test ! -s server.err -a ! -s server2.err -a ! -s server3.err -a ! -s a.err -a ! -s b.err
for file in server.err server2.err server3.err a.err b.err; do sed "s/^/$file: /" "$file"; done
exit "$failed"
