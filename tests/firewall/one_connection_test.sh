#!/usr/bin/env bash
# A client that guesses passwords over one open connection, without HTTP, is
# cut off at the failure limit: the ban's firewall rule alone would let the
# established connection go on.  The ban is made on the manager's banning
# thread, so the server answers the failure that reached the limit, and
# refuses what comes after it unchecked, until the cut ends the connection.  Runs inside scripts/fw-sandbox, as root;
# the server (line_login_server) listens on "::" in the sandbox's namespace,
# the client connects over IPv4 from a namespace of its own, so that the
# server sees an IPv4-mapped address; no ss can run.  The server uses the firewall backend
# given, ufw when none is.
# Usage: one_connection_test.sh <line_login_server> [ufw|nftables]
set -uo pipefail
server_binary=$1
firewall_backend=${2:-ufw}
source "$(dirname "$0")/client-namespaces.sh"
limit=4
port=7070

server=
stop_server() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
}
open_clients one-connection "$port"

# The helper closes the connection through the kernel's socket monitor, not
# with ss: an ss that refuses to run, bound over the real one in the
# sandbox's own mounts (never the host's), changes nothing.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
  echo "FAILED: not in a mount namespace of its own"
  exit 1
fi
printf '#!/bin/sh\necho "ss is not to run in this test" >&2\nexit 1\n' >refusing-ss
chmod 755 refusing-ss
check "an ss that refuses to run stands in the real one's place" \
  mount -n --bind refusing-ss "$(readlink -f "$(command -v ss)")"

"$server_binary" "$port" right-password bans.db "$limit" "$firewall_backend" \
  >server.log 2>server.err &
server=$!
check "the server listens" until_true 10 grep -qx listening server.log

# Up to 60 wrong passwords, one line each on the one connection, each
# waiting at most 5 s for its reply; from the limit on, 0.2 s apart: the ban
# has about 11 s to reach the firewall and cut the connection, which a busy
# machine needs.  A reply that does not come in time is said on the error
# stream, so that a cut is told from a stall without timing the run.
started=$SECONDS
in_attacker timeout 60 bash -c '
  exec 3<>/dev/tcp/192.0.2.1/'"$port"' || exit 1
  for i in $(seq 60); do
    printf "guess-%d\n" "$i" >&3 2>/dev/null || break
    IFS= read -r -t 5 reply <&3
    status=$?
    if [ "$status" -gt 128 ]; then echo "no reply within 5 s" >&2; break; fi
    [ "$status" -eq 0 ] || break
    echo "$reply"
    if [ "$i" -ge '"$limit"' ]; then sleep 0.2; fi
  done' >client.log 2>client.err
took=$((SECONDS - started))
wait "$server"
server=

replies=$(wc -l <client.log)
checks=$(grep -cx '::ffff:192.0.2.10 failed' server.log)
echo "password checks: $checks; replies the client read: $replies; took ${took}s"
echo "the server's end of the connection: $(tail -n 1 server.log)"
check "the server checked exactly $limit passwords (got $checks)" test "$checks" -eq "$limit"
denied=$(grep -cx denied client.log)
check "the client was cut off before its 60th line (got $replies replies)" \
  test "$replies" -lt 60
check "no more than $limit replies denied a password (got $denied)" test "$denied" -le "$limit"
check "every later reply refused the banned client unchecked" \
  test "$(grep -cvx -e denied -e banned client.log)" -eq 0
check "the connection ended by the cut, not by a timeout (${took}s)" \
  test "$(grep -c 'no reply within' client.err)" -eq 0
check "the server's end of the connection was aborted" \
  grep -qxE '(read|write): Software caused connection abort' server.log
check "the ban names the mapped address" grep -qs '^::ffff:192\.0\.2\.10-' bans.db
check "the firewall's ban names its IPv4 address" rule_for 192.0.2.10
if [ "$firewall_backend" = nftables ]; then
  check "no IPv6 element stands for it" no_rule_for ::ffff:192.0.2.10
  check "the element times out with the ban, 60 minutes" \
    grep -q '192\.0\.2\.10 timeout 1h' <(nft list set inet gatewarden banned4)
  check "ufw holds no rule for it" \
    test -z "$(iptables -S ufw-user-input | grep 192.0.2.10)"
else
  check "no IPv6 rule stands for it" test -z "$(ip6tables -S ufw6-user-input | grep -i ffff)"
fi
check "nothing on the server's standard error" test ! -s server.err
exit "$failed"
