#!/usr/bin/env bash
# An attacker who steps through the addresses of its IPv6 /64, against the
# example login server counting each /64 as one client; and the white list,
# which holds a dual-stack server's IPv4 clients and whole networks.  Runs
# inside scripts/fw-sandbox, as root.
#
# The server listens on "::" behind the sandbox's ufw with a failure limit
# of 3 and --ipv6-prefix 64; it white-lists 192.0.2.10 (the attacker's IPv4
# address, which the server sees as ::ffff:192.0.2.10) and 198.51.100.0/24
# (the network of the legit user's IPv4 address).  Checks:
#  - the dual-stack white list: failures of ::ffff:192.0.2.10 are never
#    counted or banned;
#  - a white-listed network: failures of 198.51.100.20 are never counted or
#    banned;
#  - the rotating attacker: 40 addresses of 2001:db8:a::/64, two failed
#    logins from each over fresh connections, one after the other, get at
#    most limit+1 password checks in all; one rule bans the network, the
#    ban file records it, an idle connection from inside it is closed, and
#    any address of it is refused afterwards;
#  - the legit user, in 2001:db8:b::/64, logs in throughout, every time.
# The server uses the firewall backend given, ufw when none is.
# Usage: network_attack_test.sh <gatewarden-login-server> [ufw|nftables]
set -uo pipefail
server_binary=$1
firewall_backend=${2:-ufw}
source "$(dirname "$0")/client-namespaces.sh"
needs_tools curl

limit=3
port=8080
password=opensesame-7
rotating=40

pids=()
stop_server() { stop_children "${pids[@]}"; }
open_clients network-attack "$port"

# The attacker's further addresses: 2001:db8:a::1:1 to 2001:db8:a::1:28, all
# of its /64, and one more that it keeps for the end.
attacker_addresses=()
for ((i = 1; i <= rotating; i++)); do
  attacker_addresses+=("2001:db8:a::1:$(printf %x "$i")")
done
for address in "${attacker_addresses[@]}" 2001:db8:a::2:1; do
  in_attacker ip addr add "$address/64" dev eth0 nodad ||
    fatal_setup=1
done
[ -z "${fatal_setup:-}" ] || { echo "FAILED: cannot give the attacker its addresses"; exit 1; }

printf '%s\n' "$password" >password
chmod 600 password
"$server_binary" --port "$port" --password-file password --ban-file bans.db \
  --fail-limit "$limit" --fail-minutes 10 --ban-minutes 60 \
  --keep-alive-seconds 600 --ipv6-prefix 64 --firewall "$firewall_backend" \
  --white-list 192.0.2.10 --white-list 198.51.100.0/24 >server.log 2>server.err &
server_pid=$!
pids+=("$server_pid")
check "the server answers the legit user" until_true 10 \
  in_legit curl -s -o /dev/null --max-time 1 -d "user=admin&password=$password" \
  "http://[2001:db8:b::1]:$port/login"

# The legit user: a login over IPv6 every 0.1 s, until told to stop or 600.
legit_user() {
  local i
  for ((i = 0; i < 600; i++)); do
    [ -e stop-legit ] && break
    legit_login "$password" "http://[2001:db8:b::1]:$port/login"
    sleep 0.1
  done
}
legit_user &
legit_pid=$!
pids+=("$legit_pid")
check "the legit user logs in before the attack" until_true 10 legit_logins_above 2

# failed_login <namespace runner> <connect timeout> <url> [curl options...]:
# the HTTP status of one wrong password over a fresh connection, 000 when
# none came.
failed_login() {
  local runner=$1 timeout=$2 url=$3
  shift 3
  "$runner" curl -s -o /dev/null -w '%{http_code}' --connect-timeout "$timeout" \
    --max-time 3 "$@" -d 'user=admin&password=wrong' "$url"
}

# White-listed clients: twice the limit of failures, each answered, none
# counted, no rule, no ban.
white_listed_round() {
  local runner=$1 url=$2 seen=$3 address=$4 answers="" i
  for ((i = 0; i < 2 * limit; i++)); do
    answers+="$(failed_login "$runner" 2 "$url") "
  done
  check "$seen: every failure of the white-listed client is answered ($answers)" \
    test "$answers" = "$(printf '403 %.0s' $(seq $((2 * limit))))"
  check "$seen: no rule for $address" no_rule_for "$address"
  check "$seen: never refused as banned" test "$(grep -cx "$seen banned" server.log)" -eq 0
  check "$seen: it still logs in" test "$("$runner" curl -s -o /dev/null -w '%{http_code}' \
    --max-time 2 -d "user=admin&password=$password" "$url")" = 200
}
white_listed_round in_attacker "http://192.0.2.1:$port/login" ::ffff:192.0.2.10 192.0.2.10
white_listed_round in_legit "http://198.51.100.1:$port/login" ::ffff:198.51.100.20 198.51.100.20
check "no ban so far" test ! -s bans.db

# The ban of the network: one ufw rule, or one element of the nftables
# backend's set of IPv6 networks.
network_rule() {
  if [ "$firewall_backend" = nftables ]; then
    nft get element inet gatewarden banned6net '{ 2001:db8:a::/64 }' >/dev/null 2>&1
  else
    ip6tables -S ufw6-user-input | grep -qx -- '-A ufw6-user-input -s 2001:db8:a::/64 -j DROP'
  fi
}

# How many bans the firewall holds, of any family or kind.
bans_in_firewall() {
  if [ "$firewall_backend" = nftables ]; then
    # Its sets time their elements out, so each is an object of its own.
    local set
    for set in banned4 banned6 banned4net banned6net; do
      nft -j list set inet gatewarden "$set" 2>/dev/null | grep -o '"elem": {' || true
    done | grep -c .
  else
    (iptables -S ufw-user-input; ip6tables -S ufw6-user-input) | grep -c -- '-j DROP'
  fi
}

# A connection from inside the network that only waits: it must end with
# the ban.
ip netns exec "$attacker_ns" timeout 60 bash -c '
  exec 3<>/dev/tcp/2001:db8:a::1/'"$port"' || exit 1
  echo open
  cat <&3 >/dev/null 2>&1
  echo closed' >idle.log 2>/dev/null &
pids+=($!)
check "the idle connection from the network is open" until_true 5 grep -qx open idle.log

# The rotating attacker, one request after the other.  Until the ban, a
# request has time to be answered even on a busy machine; once the network's
# rule stands, a dropped one needs no more than a short wait.
legit_before=$(legit_logins)
answered=0 refused=0 timeout=2
for address in "${attacker_addresses[@]}"; do
  for attempt in 1 2; do
    status=$(failed_login in_attacker "$timeout" "http://[2001:db8:a::1]:$port/login" \
      --interface "$address")
    if [ "$status" = 000 ]; then refused=$((refused + 1)); else answered=$((answered + 1)); fi
    [ "$timeout" = 2 ] && network_rule && timeout=0.2
  done
done
legit_after=$(legit_logins)

checks=$(grep -cE '^2001:db8:a::1:[0-9a-f]+ failed$' server.log)
echo "rotating attacker: $((2 * rotating)) attempts from $rotating addresses of one /64;" \
  "password checks: $checks (limit $limit); answered $answered, refused $refused"
check "at most limit+1 password checks in all (got $checks)" \
  test "$checks" -ge "$limit" -a "$checks" -le $((limit + 1))
check "one rule bans the network" network_rule
check "it is the only ban in the firewall (found $(bans_in_firewall))" \
  test "$(bans_in_firewall)" -eq 1
check "the ban file records the network" grep -Eqx '2001:db8:a::/64-[0-9]+' bans.db
check "the idle connection was closed with the ban" until_true 2 grep -qx closed idle.log
check "an address of the network that never tried is refused" \
  test "$(failed_login in_attacker 2 "http://[2001:db8:a::1]:$port/login" \
    --interface 2001:db8:a::2:1)" = 000

check "the server still runs" server_runs "$server_pid"
check "the legit user logs in after the attack" until_true 10 legit_logins_above $(($(legit_logins) + 2))
touch stop-legit
wait "$legit_pid" 2>/dev/null
check_every_legit_login "$((legit_after - legit_before)) during the attack"
check "the legit user logged in during the attack" test "$legit_after" -gt "$legit_before"
check "the legit user was never counted or banned" \
  test -z "$(grep -E '^2001:db8:b::20 (failed|banned)$' server.log)"
# The server passes the manager's record to its standard error.
check "the server's standard error records the network's ban, by failures" \
  grep -qE "^gatewarden: event=ban address=2001:db8:a::[0-9a-f:]+ target=2001:db8:a::/64 duration=3600 cause=failures failures=$limit result=banned\$" server.err
check "and nothing else: every command succeeded" \
  test -z "$(grep -vE '^gatewarden: event=(ban|lift) [^"]* result=(banned|lifted)$' server.err)"
[ -s server.err ] && sed 's/^/  server stderr: /' server.err
exit "$failed"
