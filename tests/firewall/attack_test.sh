#!/usr/bin/env bash
# A real brute-force attack on the example login server, and a legit user
# beside it.  Runs inside scripts/fw-sandbox, as root.
#
# The server listens on "::" in the sandbox's namespace, behind its ufw,
# with a failure limit of 5 on a clock sixty times faster than the real one
# (a ban of 10 minutes lasts 10 to 11 seconds).  hydra, in the attacker's
# namespace, tries a word list of 100 that holds the right password near its
# end, first over IPv4 (the server sees an IPv4-mapped address) with 16
# parallel tasks, then over IPv6 with 64 (ATTACK_TASKS="16 64" sets them);
# meanwhile the legit user logs in with curl, from a namespace of its own,
# again and again.  Beside hydra, the attacker holds
# one idle connection open (the server keeps idle connections for 10 s).
# Each round checks:
#  - the password checks the attacker got: the limit exactly, however many
#    tasks hydra runs at once (the server admits an attempt before its check,
#    and refuses the others with 429), and never the right password;
#  - right after the ban: the firewall rule is in place, the idle connection
#    is closed, the attacker has no open connection left, and a new one is
#    refused;
#  - after the ban's expiry: the rule is gone and the attacker gets in again;
# and that the legit user logged in before the attack, while the attacker
# was banned and after it, every time with success.  Last, a client on the
# same link (fe80::) reaches the limit with curl and is banned as its
# address, the zone its interface gave it taken off.
# The server uses the firewall backend given, ufw when none is.
# Usage: attack_test.sh <gatewarden-login-server> [ufw|nftables]
set -uo pipefail
server_binary=$1
firewall_backend=${2:-ufw}
source "$(dirname "$0")/client-namespaces.sh"
needs_tools hydra curl faketime

limit=5
read -r -a round_tasks <<<"${ATTACK_TASKS:-16 64}"
port=8080
password=opensesame-7

pids=()
stop_server() { stop_children "${pids[@]}"; }
open_clients attack "$port"

printf '%s\n' "$password" >password
chmod 600 password
# The right password stands 99th of 100, so that every task has words left
# when the ban comes.
{
  printf '%s\n' 123456 password admin letmein qwerty dragon monkey abc123 \
    iloveyou trustno1
  printf 'guess-%d\n' $(seq 88)
  printf '%s\n' "$password" sunshine
} >words

faketime -f '+0 x60' "$server_binary" --port "$port" --password-file password \
  --ban-file bans.db --fail-limit "$limit" --fail-minutes 10 --ban-minutes 10 \
  --keep-alive-seconds 600 --firewall "$firewall_backend" >server.log 2>server.err &
server_pid=$!
pids+=("$server_pid")
check "the server answers the legit user" until_true 10 \
  in_legit curl -s -o /dev/null --max-time 1 -d "user=admin&password=$password" \
  http://198.51.100.1:$port/login

# The legit user: a login every 0.1 s, over IPv4 and IPv6 in turn, until
# told to stop (stop file) or 600 logins.
legit_user() {
  local i url
  for ((i = 0; i < 600; i++)); do
    [ -e stop-legit ] && break
    if ((i % 2)); then url="http://[2001:db8:b::1]:$port/login"; else url="http://198.51.100.1:$port/login"; fi
    legit_login "$password" "$url"
    sleep 0.1
  done
}
legit_user &
pids+=($!)

# legit_all_good <from> <to>: logins from+1 to to all succeeded, and there
# was at least one.
legit_all_good() {
  [ "$2" -gt "$1" ] &&
    [ -z "$(sed -n "$(($1 + 1)),$2p" legit.log | grep -vx 200)" ]
}
check "the legit user logs in before the attack" until_true 10 legit_logins_above 2

# A crowd before the attack, from the legit side.  First 40 connections
# kept alive after a request each (GET /, answered 404 and never counted),
# as browsers keep theirs between requests: the legit user must still log in
# while they stay open (each holds a request thread; the server's pool has
# room beyond them).  Then 100 logins at once (curl --parallel), each over
# a connection of its own, from one more address: every one is answered,
# 200 or, beyond the client's logins under way, 429, and the kernel drops
# none of their connections at the server's listening socket (its queue
# holds a crowd).
crowd_round() {
  local idle=40 crowd=100 overflows answered
  echo "== a crowd: $idle kept-alive connections, then $crowd logins at once"
  ip netns exec "$legit_ns" timeout 30 bash -c '
    for ((i = 0; i < '"$idle"'; i++)); do
      exec {fd}<>/dev/tcp/198.51.100.1/'"$port"' || exit 1
      printf "GET / HTTP/1.1\r\nHost: 198.51.100.1\r\n\r\n" >&"$fd" || exit 1
    done
    echo open
    while [ ! -e stop-idle ]; do sleep 0.1; done' >idle-crowd.log 2>/dev/null &
  local idle_pid=$!
  pids+=("$idle_pid")
  check "crowd: the $idle kept-alive connections are open" until_true 5 grep -qx open idle-crowd.log
  # Their threads are held until the server drops them, after its 10 s of
  # keep-alive (600 on its clock): the legit user must get in before that.
  check "crowd: the legit user logs in beside them" \
    until_true 20 legit_logins_above $(($(legit_logins) + 2))
  check "crowd: while they are still open" \
    test "$(connections_with 198.51.100.20)" -ge "$idle"
  touch stop-idle
  stop_children "$idle_pid"

  in_legit ip addr add 198.51.100.30/24 dev eth0 || {
    check "crowd: its address is set" false
    return
  }
  NSTAT_HISTORY=$work/nstat.history nstat -n
  # Each over a connection of its own, closed after the answer, as a crowd
  # of clients that come once; kept alive, curl's idle connections would
  # hold the request threads.
  in_legit curl --parallel --parallel-immediate --parallel-max "$crowd" -s \
    --no-progress-meter -o /dev/null -w '%{http_code}\n' \
    --interface 198.51.100.30 -H 'Connection: close' --connect-timeout 10 \
    --max-time 30 -d "user=admin&password=$password" \
    "http://198.51.100.1:$port/login?crowd=[1-$crowd]" >crowd.log 2>/dev/null
  overflows=$(NSTAT_HISTORY=$work/nstat.history nstat -az TcpExtListenOverflows |
    awk '$1 == "TcpExtListenOverflows" { print $2 }')
  answered=$(grep -cxE '200|429' crowd.log)
  echo "crowd: $answered of $crowd logins answered;" \
    "connections dropped at the listening socket: $overflows"
  check "crowd: every login was answered ($answered of $crowd)" test "$answered" -eq "$crowd"
  check "crowd: the kernel dropped none of their connections ($overflows)" \
    test "$overflows" -eq 0
}
crowd_round

# The HTTP status of a failed login of the attacker, 000 when it got none.
attacker_status() {
  in_attacker curl -s -o /dev/null -w '%{http_code}' --connect-timeout 1 \
    --max-time 2 -d 'user=admin&password=wrong' "$1"
}

# attack_round <family: 4 or 6> <attacker address> <address as the server
# sees it> <server address for hydra> <hydra's tasks>
attack_round() {
  local family=$1 attacker=$2 seen=$3 target=$4 tasks=$5
  local url_host=$target
  [ "$family" = 6 ] && url_host="[$target]"
  echo "== round over IPv$family: hydra from $attacker, $tasks tasks"
  local before busy_before
  before=$(grep -cx "$seen failed" server.log)
  busy_before=$(grep -cx "$seen refused" server.log)
  rm -f hydra.restore

  # A connection that only waits, as a kept-alive one between requests: the
  # deny rule alone would let it be; it must end with the ban.
  rm -f idle.log
  ip netns exec "$attacker_ns" timeout 30 bash -c '
    exec 3<>/dev/tcp/'"$target"'/'"$port"' || exit 1
    echo open
    cat <&3 >/dev/null 2>&1
    echo closed' >idle.log 2>/dev/null &
  local idle=$!
  pids+=("$idle")
  check "IPv$family: the attacker's idle connection is open" \
    until_true 5 grep -qx open idle.log

  # Started without a shell function between, so that $! is timeout's
  # process, a child of this shell, which passes the signal of kill on to
  # hydra.
  ip netns exec "$attacker_ns" timeout 30 hydra -I -$family -l admin -P words -t "$tasks" -w 5 \
    -s "$port" "$target" http-post-form \
    "/login:user=^USER^&password=^PASS^:F=login denied" >"hydra$family.log" 2>&1 &
  local hydra=$!
  pids+=("$hydra")

  # The ban file lists the ban before its command runs; the firewall's rule
  # comes next, and the closing of connections right behind it: from then on
  # the attacker must be out.
  local banned_at=0 lifted_at=0
  if check "IPv$family: the attacker is banned" until_true 20 rule_for "$attacker"; then
    banned_at=$(legit_logins)
    check "IPv$family: the ban file lists it" grep -qs "^$seen-" bans.db
    if [ "$firewall_backend" = nftables ]; then
      check "IPv$family: ufw holds no rule for it" \
        test -z "$( (iptables -S ufw-user-input; ip6tables -S ufw6-user-input) | grep -F -- "$attacker")"
    fi
    check "IPv$family: the idle connection was closed with the ban" \
      until_true 2 grep -qx closed idle.log
        check "IPv$family: the attacker has no open connection left" \
      until_true 2 no_connections_with "$attacker"
    check "IPv$family: a new connection of the attacker is refused" \
      test "$(attacker_status "http://$url_host:$port/login")" = 000
  fi
  # The attacker stays out while banned; hydra gives up or is stopped.
  sleep 3
  check "IPv$family: still no connection of the attacker" \
    test "$(connections_with "$attacker")" -eq 0
  stop_children "$hydra"

  local checks found refused busy
  checks=$(($(grep -cx "$seen failed" server.log) - before))
  busy=$(($(grep -cx "$seen refused" server.log) - busy_before))
  found=$(grep -cx "$seen ok" server.log)
  refused=$(grep -cx "$seen banned" server.log)
  echo "IPv$family: password checks the attacker got: $checks (limit $limit, $tasks tasks);" \
    "refused as too many at once (429): $busy; refused as banned: $refused in all"
  check "IPv$family: the limit of $limit checks and no more (got $checks)" \
    test "$checks" -eq "$limit"
  check "IPv$family: the attacker never reached the right password" test "$found" -eq 0
  check "IPv$family: hydra found no password" test "$(grep -c "password: $password" "hydra$family.log")" -eq 0

  check "IPv$family: the ban expires and its rule goes" until_true 30 no_rule_for "$attacker"
  lifted_at=$(legit_logins)
  echo "IPv$family: the legit user's logins while the attacker was banned: $((lifted_at - banned_at))"
  check "IPv$family: the legit user logged in while the attacker was banned, every time" \
    legit_all_good "$banned_at" "$lifted_at"
  check "IPv$family: then the attacker gets in again" \
    test "$(attacker_status "http://$url_host:$port/login")" = 403
  sed 's/^/  hydra: /' "hydra$family.log" | grep -v '^  hydra: $' | tail -n 8
}

attack_round 4 192.0.2.10 ::ffff:192.0.2.10 192.0.2.1 "${round_tasks[0]}"
attack_round 6 2001:db8:a::10 2001:db8:a::10 2001:db8:a::1 "${round_tasks[1]:-${round_tasks[0]}}"

# A client on the same link, whom the server sees with the zone index of
# its interface ("fe80::a:10%gw-attacker"): wrong logins with curl up to the
# limit, then it is banned as fe80::a:10 and cut off like any other.
link_local_round() {
  local client=fe80::a:10 url="http://[fe80::a:1%25eth0]:$port/login" i
  echo "== round on the link: curl from $client"
  ip addr add fe80::a:1/64 dev gw-attacker nodad &&
    in_attacker ip addr add "$client/64" dev eth0 nodad || {
    check "link-local: the addresses are set" false
    return
  }
  rm -f idle.log
  ip netns exec "$attacker_ns" timeout 30 bash -c '
    exec 3<>/dev/tcp/fe80::a:1%eth0/'"$port"' || exit 1
    echo open
    cat <&3 >/dev/null 2>&1
    echo closed' >idle.log 2>/dev/null &
  pids+=($!)
  check "link-local: the idle connection is open" until_true 5 grep -qx open idle.log
  for ((i = 0; i < limit; i++)); do
    check "link-local: wrong login $((i + 1)) is refused" \
      test "$(attacker_status "$url")" = 403
  done
  check "link-local: the client is banned" until_true 10 rule_for "$client"
  check "link-local: the server saw the zone" \
    test "$(grep -cx "$client%gw-attacker failed" server.log)" -eq "$limit"
  check "link-local: the ban file lists the address without the zone" \
    grep -qsx "$client-[0-9]*" bans.db
  check "link-local: the idle connection was closed with the ban" \
    until_true 2 grep -qx closed idle.log
  check "link-local: a new connection is refused" test "$(attacker_status "$url")" = 000
}
link_local_round

check "the server still runs" server_runs "$server_pid"
check "the legit user logs in after the attack" until_true 10 legit_logins_above $(($(legit_logins) + 2))
touch stop-legit
wait "${pids[1]}" 2>/dev/null
check_every_legit_login
logins=$(legit_logins)
check "the legit user logged in many times ($logins)" test "$logins" -ge 50
check "the legit user was never counted or banned" \
  test -z "$(grep -E ' (198\.51\.100\.20|::ffff:198\.51\.100\.20|2001:db8:b::20) (failed|banned|refused)$' server.log)"
# The server passes the manager's record to its standard error.
check "the server's standard error records the bans that failures made" \
  grep -qE "^gatewarden: event=ban address=[^ ]+ duration=[0-9]+ cause=failures failures=$limit result=banned\$" server.err
check "and their lifts at expiry" \
  grep -qE '^gatewarden: event=lift address=[^ ]+ cause=expiry result=lifted$' server.err
check "and nothing else: every command succeeded" \
  test -z "$(grep -vE '^gatewarden: event=(ban|lift) [^"]* result=(banned|lifted)$' server.err)"
[ -s server.err ] && sed 's/^/  server stderr: /' server.err
exit "$failed"
