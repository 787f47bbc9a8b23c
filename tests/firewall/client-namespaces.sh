# Sourced by the tests that send real traffic to a server in the firewall
# sandbox.  make_clients makes two client network namespaces, each joined to
# the sandbox's own namespace (where the server and ufw are) by a veth pair:
#
#   attacker  192.0.2.10       2001:db8:a::10    server side 192.0.2.1     2001:db8:a::1
#   legit     198.51.100.20    2001:db8:b::20    server side 198.51.100.1  2001:db8:b::1
#
# in_attacker / in_legit COMMAND... run a command in one of them.  Everything
# is removed at exit (remove_clients, from the caller's EXIT trap); it lives
# in the sandbox's private /run and network namespace in any case.
# open_clients does all a test needs before it starts its server.
# Needs: GATEWARDEN_FW_SANDBOX_NET, which only the sandbox sets.  Sources
# check.sh.

source "$(dirname "${BASH_SOURCE[0]}")/../check.sh"

attacker_ns=gatewarden-attacker-$$
legit_ns=gatewarden-legit-$$

in_attacker() { ip netns exec "$attacker_ns" "$@"; }
in_legit() { ip netns exec "$legit_ns" "$@"; }

# client_link <namespace> <server-side device> <client v4> <client v6>
#   <server v4> <server v6>
client_link() {
  local ns=$1 device=$2 client4=$3 client6=$4 server4=$5 server6=$6
  ip netns add "$ns" &&
    ip link add "$device" type veth peer name eth0 netns "$ns" &&
    ip addr add "$server4/24" dev "$device" &&
    ip addr add "$server6/64" dev "$device" nodad &&
    ip link set "$device" up &&
    ip netns exec "$ns" ip link set lo up &&
    ip netns exec "$ns" ip addr add "$client4/24" dev eth0 &&
    ip netns exec "$ns" ip addr add "$client6/64" dev eth0 nodad &&
    ip netns exec "$ns" ip link set eth0 up
}

make_clients() {
  # Never in the host's namespace: the veths and addresses would be its own.
  [ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
    [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] || {
    echo "FAILED: not inside the firewall sandbox"
    exit 1
  }
  client_link "$attacker_ns" gw-attacker 192.0.2.10 2001:db8:a::10 \
    192.0.2.1 2001:db8:a::1 &&
    client_link "$legit_ns" gw-legit 198.51.100.20 2001:db8:b::20 \
      198.51.100.1 2001:db8:b::1 || {
    echo "FAILED: cannot make the client namespaces"
    exit 1
  }
}

remove_clients() {
  ip netns del "$attacker_ns" 2>/dev/null
  ip netns del "$legit_ns" 2>/dev/null
}

# open_clients NAME PORT: makes the test's work folder $work
# (/tmp/gatewarden-NAME.XXXXXX) the current directory, makes the client
# namespaces and lets them reach TCP PORT through ufw.  At exit, the test's
# own stop_server stops what it started; then the namespaces go, and the
# work folder too unless GATEWARDEN_KEEP_WORK is set.
open_clients() {
  work=$(mktemp -d "/tmp/gatewarden-$1.XXXXXX") || exit 1
  trap 'stop_server; remove_clients; [ -n "${GATEWARDEN_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
  cd "$work" || exit 1
  make_clients
  ufw allow "$2/tcp" >/dev/null
}

# The firewall backend that the server under test uses: ufw or nftables.
firewall_backend=${firewall_backend:-ufw}

# Whether the firewall bans the address: with ufw, its user chains hold a
# DROP rule for it (v4: /32); with nftables, the library's set of its family
# holds it.
rule_for() {
  if [ "$firewall_backend" = nftables ]; then
    case $1 in
      *:*) nft get element inet gatewarden banned6 "{ $1 }" >/dev/null 2>&1 ;;
      *) nft get element inet gatewarden banned4 "{ $1 }" >/dev/null 2>&1 ;;
    esac
    return
  fi
  case $1 in
    *:*) ip6tables -S ufw6-user-input | grep -qx -- "-A ufw6-user-input -s $1/128 -j DROP" ;;
    *) iptables -S ufw-user-input | grep -qx -- "-A ufw-user-input -s $1/32 -j DROP" ;;
  esac
}

no_rule_for() { ! rule_for "$1"; }

# legit_login <password> <url>: one login of the legit user over a fresh
# connection.  Its HTTP status goes to legit.log, one line each (000: no
# connection within 2 s, as for a dropped client, or no answer within 20),
# and with it curl's exit status
# (7 refused, 28 no answer in time, 52 or 56 closed or reset) and the
# seconds it took to legit-detail.log, so that a failed login says how it
# failed.
legit_login() {
  local detail status
  # A ban shows as a connection that is never made (dropped) or cut; a server
  # that a flood of the attacker's connections keeps busy on a busy machine
  # may answer late, and its answer still counts.
  detail=$(in_legit curl -s -o /dev/null -w '%{http_code} %{time_total}' \
    --connect-timeout 2 --max-time 20 -d "user=admin&password=$1" "$2")
  status=$?
  [ -n "$detail" ] || return
  echo "${detail%% *}" >>legit.log
  echo "$(date -u +%T.%N | cut -c1-12) ${detail% *} curl exit $status, ${detail#* } s: $2" \
    >>legit-detail.log
}

# legit_logins: how many logins the legit user has made so far;
# legit_logins_above <n>: whether more than n.
legit_logins() { { wc -l <legit.log; } 2>/dev/null || echo 0; }
legit_logins_above() { [ "$(legit_logins)" -gt "$1" ]; }

# check_every_legit_login [what else to say]: once the legit user has
# stopped, says how many of its logins succeeded and checks that all did,
# showing the first that did not.
check_every_legit_login() {
  local logins good
  logins=$(legit_logins)
  good=$(grep -cx 200 legit.log)
  echo "legit user: $good of $logins logins succeeded${1:+, $1}"
  check "every login of the legit user succeeded ($good of $logins)" test "$good" -eq "$logins"
  [ "$good" -eq "$logins" ] || show_legit_failures
}

# group_runs PGID: whether a process of the group still runs (a zombie that
# its parent has yet to wait for does not).
group_runs() {
  ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# stop_process PID: signals a process of the test and its own children.  A
# program run under faketime, which passes no signal on: faketime first,
# which then ends at once and silently (signalled after its program, it would
# say "Caught Terminated" on the program's error stream, which the tests
# read), then the program, which this waits for (at most 5 s), as nobody
# else will.
stop_process() {
  local program tries=0
  if [ "$(cat "/proc/$1/comm" 2>/dev/null)" = faketime ]; then
    program=$(pgrep -P "$1")
    kill "$1" 2>/dev/null
    [ -n "$program" ] || return 0
    kill $program 2>/dev/null
    while kill -0 $program 2>/dev/null && [ $((tries += 1)) -le 100 ]; do sleep 0.05; done
    return 0
  fi
  # A program run under timeout leads a process group of its own, with what
  # it forked: hydra's tasks, which outlive their parent when it alone is
  # signalled, and go on holding the test's descriptors.  The group is
  # stopped whole, by force when asking does not end it within 2 s.
  if [ "$(ps -o pgid= -p "$1" 2>/dev/null | tr -d ' ')" = "$1" ]; then
    kill -- -"$1" 2>/dev/null
    while group_runs "$1" && [ $((tries += 1)) -le 40 ]; do sleep 0.05; done
    kill -KILL -- -"$1" 2>/dev/null
    return 0
  fi
  kill $(pgrep -P "$1") "$1" 2>/dev/null
}

# stop_children PID...: stops each process that is still a child of this
# shell (stop_process), then waits for them.  A process that has ended is
# left alone: the sandboxes share the host's PIDs, and its PID may be another
# test's server's by now.
stop_children() {
  local pid
  for pid in "$@"; do
    [ "$(sed -n 's/^PPid:\t//p' "/proc/$pid/status" 2>/dev/null)" = "$$" ] || continue
    stop_process "$pid"
  done
  wait "$@" 2>/dev/null
}

# server_runs <pid>: whether the server under test still runs; when not, it
# says the status it ended with (128 + the signal's number for a signal).
# A server that died or stopped listening refuses every client, which the
# checks of a banned attacker would take for its ban.
server_runs() {
  kill -0 "$1" 2>/dev/null && return
  wait "$1"
  echo "  the server ended with status $?"
  return 1
}

# show_legit_failures: the legit user's logins that did not answer 200, with
# when and how each ended (the first 20).
show_legit_failures() {
  awk '$2 != 200' legit-detail.log 2>/dev/null | head -n 20 | sed 's/^/  legit login: /'
}

# The number of the server's established TCP connections with the address.
connections_with() {
  local filter=$1
  case $1 in *:*) filter="[$1]" ;; esac
  ss -t -n -H state established dst "$filter" | wc -l
}

no_connections_with() { test "$(connections_with "$1")" -eq 0; }
