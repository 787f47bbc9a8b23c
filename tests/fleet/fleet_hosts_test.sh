#!/usr/bin/env bash
# The fleet end to end, with real parts: a redis-server with the fleet's ACL
# user in a network namespace of its own, three hosts each in a
# scripts/fw-sandbox of its own (real ufw) running the login server on
# gatewarden::fleet, and an attacker namespace, all joined by a bridge in
# this sandbox.  Runs inside scripts/fw-sandbox, as root.
# Usage: fleet_hosts_test.sh LOGIN_SERVER LOGIN_CLIENT
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../check.sh"
server=$1 client=$2
sandbox=$here/../../scripts/fw-sandbox

for tool in redis-server redis-cli nsenter; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
  [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] ||
  { echo "FAILED: not inside the firewall sandbox"; exit 1; }

readonly limit=3 port=2222 fleet=e2e
readonly redis_ip=192.0.2.10 attacker=192.0.2.66 outage_attacker=192.0.2.67
readonly white_listed=192.0.2.200
host_ip=("" 192.0.2.11 192.0.2.12 192.0.2.13)

work=$(mktemp -d /tmp/gatewarden-fleet-e2e.XXXXXX)
host_pid=() sandbox_pid=() redis_pid=
cleanup() {
  local pid
  for pid in "${host_pid[@]}" $redis_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sandbox_pid[@]}" $redis_pid; do wait "$pid" 2>/dev/null || true; done
  ip netns delete fleet-redis 2>/dev/null || true
  ip netns delete fleet-attacker 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A password made up for this run, never written into a source.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
admin_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export GATEWARDEN_FLEET_REDIS_URL="redis://gatewarden-$fleet:$password@$redis_ip:6379"

# This sandbox is only the switch.  Where the kernel passes bridged frames
# through iptables (br_netfilter), its ufw would drop them as forwarded.
ufw --force disable >/dev/null
ip link add fleet-br type bridge
ip link set fleet-br up

# join NAMESPACE_PID_OR_NAME IFACE: a veth pair, one end on the bridge.
veth_to_bridge() {
  local iface=$1
  ip link add "$iface" type veth peer name "$iface-br"
  ip link set "$iface-br" master fleet-br
  ip link set "$iface-br" up
}

ip netns add fleet-redis
veth_to_bridge redis0
ip link set redis0 netns fleet-redis
ip -n fleet-redis addr add "$redis_ip/24" dev redis0
ip -n fleet-redis link set redis0 up
ip -n fleet-redis link set lo up

ip netns add fleet-attacker
veth_to_bridge attack0
ip link set attack0 netns fleet-attacker
ip -n fleet-attacker addr add "$attacker/24" dev attack0
ip -n fleet-attacker addr add "$outage_attacker/24" dev attack0
ip -n fleet-attacker link set attack0 up

sed -e "s/@FLEET@/$fleet/g" -e "s/@PASSWORD@/$password/g" "$here/fleet-user.acl" >"$work/users.acl"
echo "user admin on >$admin_password ~* &* +@all" >>"$work/users.acl"
chmod 600 "$work/users.acl"
start_redis() {
  ip netns exec fleet-redis redis-server --bind "$redis_ip" --port 6379 --save '' \
    --appendonly no --dir "$work" --aclfile "$work/users.acl" --logfile "$work/redis.log" &
  redis_pid=$!
  until_true 5 redis_answers && return 0
  echo "redis-server did not start:"
  cat "$work/redis.log"
  exit 1
}
stop_redis() {
  kill "$redis_pid"
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=
}
admin() {
  REDISCLI_AUTH=$admin_password ip netns exec fleet-redis \
    timeout 5 redis-cli --user admin -h "$redis_ip" -p 6379 "$@"
}
redis_answers() { admin PING 2>/dev/null | grep -qx PONG; }

# start_host N: host N in a sandbox of its own, with an empty firewall and
# ban file; returns once its login server answers on the control socket.
# Its output, the library's log lines among it, goes to $work/hostN.log.
start_host() {
  local n=$1 pid_file=$work/host$1.pid
  rm -f "$pid_file" "$work/host$n.db" "$work/host$n.sock"
  "$sandbox" -- bash "$here/host.sh" "$pid_file" "eth$n" "${host_ip[$n]}" \
    "$server" "${host_ip[$n]}" "$port" "$work/host$n.sock" "$work/host$n.db" \
    "$fleet" "$limit" "$white_listed" >"$work/host$n.log" 2>&1 &
  sandbox_pid[$n]=$!
  until_true 10 test -s "$pid_file"
  host_pid[$n]=$(cat "$pid_file")
  veth_to_bridge "eth$n"
  ip link set "eth$n" netns "${host_pid[$n]}"
  until_true 10 host_connected "$n" && return 0
  echo "host $n did not connect to the fleet:"
  cat "$work/host$n.log"
}
stop_host() {
  kill "${host_pid[$1]}"
  wait "${sandbox_pid[$1]}" 2>/dev/null || true
}

# status N ADDRESS: "banned=B connected=C dropped=D" as host N sees it.
status() {
  "$client" --unix "$work/host$1.sock" "STATUS $2" 2>/dev/null
}
host_connected() { [[ $(status "$1" "$attacker") == *connected=1* ]]; }
every_host_says() {  # every_host_says PATTERN ADDRESS: each host's status matches
  [ "$(for n in 1 2 3; do status "$n" "$2"; done | grep -c -- "$1")" -eq 3 ]
}
denies() {  # denies N ADDRESS: host N's firewall drops ADDRESS
  nsenter --net="/proc/${host_pid[$1]}/ns/net" iptables -S ufw-user-input |
    grep -qxF -- "-A ufw-user-input -s $2/32 -j DROP"
}
banned_on() {  # banned_on N ADDRESS: is_banned and the firewall rule
  [[ $(status "$1" "$2") == banned=1* ]] && denies "$1" "$2"
}
banned_on_hosts() {  # banned_on_hosts ADDRESS N...: banned_on each of them
  local address=$1 n
  shift
  for n; do banned_on "$n" "$address" || return 1; done
}
banned_nowhere_but_1() {
  [[ $(status 2 "$1") == banned=0* ]] && [[ $(status 3 "$1") == banned=0* ]]
}
banned_nowhere() {
  local n
  for n in 1 2 3; do
    [[ $(status "$n" "$1") == banned=0* ]] && ! denies "$n" "$1" || return 1
  done
}
login() {  # login SOURCE N PASSWORD: the reply, or nothing when cut off
  ip netns exec fleet-attacker "$client" "$1" "${host_ip[$2]}" "$port" "LOGIN root $3"
}
now_ms() { date +%s%3N; }

start_redis
for n in 1 2 3; do start_host "$n"; done
check "all three hosts are connected" every_host_says connected=1 "$attacker"

echo "-- the limit counts across the hosts"
check "a right password logs in" test "$(login "$attacker" 1 open-sesame)" = OK
check "failure 1 on host 1 is denied" test "$(login "$attacker" 1 wrong)" = DENIED
check "failure 2 on host 2 is denied" test "$(login "$attacker" 2 wrong)" = DENIED
check "two failures ban nowhere" banned_nowhere "$attacker"
start=$(now_ms)
# The failure that bans is denied, or its connection is cut by the ban
# before the reply comes: the ban is made on the manager's banning thread,
# beside the reply.
reply=$(login "$attacker" 3 wrong)
check "failure 3 on host 3 is denied or cut off by its ban (got '$reply')" \
  test -z "$reply" -o "$reply" = DENIED
# The time is shown, not judged: a busy machine can stretch it far beyond
# what the fleet needs.  Only a ban that never comes fails.
all_banned=
if until_true 30 banned_on_hosts "$attacker" 1 2 3; then
  all_banned=$(( $(now_ms) - start ))
fi
echo "fleet: all three firewalls deny the attacker ${all_banned:-(never)} ms after its third failure was sent"
check "every host bans the attacker (is_banned and its firewall's rule)" test -n "$all_banned"
for n in 1 2 3; do
  check "host $n cuts the attacker off" test -z "$(login "$attacker" "$n" open-sesame)"
done

echo "-- a host restarted during the ban catches up"
stop_host 3
start_host 3
# It counts as connected once it has read the ban set; the bans it read
# follow, one ufw call each.
check "the rebuilt host 3 (empty firewall and ban file) bans the attacker" \
  until_true 2 banned_on 3 "$attacker"

echo "-- forged announcements ban nothing"
# Sent first: once the later ones are counted, every host has read it.
admin PUBLISH "gatewarden:$fleet:announce" "0123456789abcdef $redis_ip" >/dev/null
admin PUBLISH "gatewarden:$fleet:announce" 'not-an-address' >/dev/null
admin PUBLISH "gatewarden:$fleet:announce" '0123456789abcdef 192.0.2.1;reboot' >/dev/null
admin PUBLISH "gatewarden:$fleet:announce" "0123456789abcdef $white_listed" >/dev/null
check "each host dropped and counted the two malformed messages" \
  until_true 30 every_host_says 'dropped=2$' "$white_listed"
check "the white-listed address is banned nowhere" banned_nowhere "$white_listed"
check "nor 192.0.2.1" banned_nowhere 192.0.2.1
check "nor the Redis server's address" banned_nowhere "$redis_ip"
check "every host stays on Redis" every_host_says connected=1 "$attacker"
check "each host says why it refused that ban" test "$(grep -lF \
  "refused the fleet's ban of \\\"$redis_ip\\\": it would shut out the fleet's Redis server at \\\"$redis_ip\\\"" \
  "$work"/host[123].log | wc -l)" -eq 3

echo "-- Redis stops during an attack"
stop_redis
check "every host sees that it is disconnected" \
  until_true 30 every_host_says connected=0 "$attacker"
for i in 1 2; do
  check "local failure $i on host 1 is denied at once" \
    test "$(login "$outage_attacker" 1 wrong)" = DENIED
done
# The manager's own ban is made on its banning thread: the server answers
# the failure that reaches the limit, or is cut off first.
third=$(login "$outage_attacker" 1 wrong)
check "local failure 3 on host 1 is denied or cut off (got \"$third\")" \
  test -z "$third" -o "$third" = DENIED
check "host 1 bans on its own" until_true 10 banned_on 1 "$outage_attacker"
check "host 2 does not know yet" banned_nowhere_but_1 "$outage_attacker"
start_redis
check "once Redis is back, hosts 2 and 3 ban what host 1 banned meanwhile" \
  until_true 30 banned_on_hosts "$outage_attacker" 2 3
check "every host is connected again" every_host_says connected=1 "$attacker"
check "the hosts' own bans stand" banned_on 1 "$attacker"

check "the password is in no host's output" \
  test -z "$(grep -l -F "$password" "$work"/host*.log)"
for n in 1 2 3; do
  if [ -s "$work/host$n.log" ]; then sed "s/^/host $n: /" "$work/host$n.log"; fi
done
exit "$failed"
