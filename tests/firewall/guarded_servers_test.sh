#!/usr/bin/env bash
# The real sshd, nginx and postfix, guarded by gatewardend from their logs,
# under attack from the attacker's namespace while a legit user logs in
# from its own, in the firewall sandbox, on the nftables backend, limit 3.
# Runs inside scripts/fw-sandbox, as root; the servers run with private
# configurations, ports, keys and accounts (tests/daemon/servers.sh).
#
# First, from a second address of the attacker's (192.0.2.11), a login as
# the user "x from 198.51.100.20 port 22" (the legit user's address in
# sshd's line), twice: that address is banned, the legit user never.  Then:
#  - sshd: hydra over ssh (IPv4, 4 tasks) against gwuser, while the legit
#    user logs in with its key again and again: the attacker is banned, gets
#    at most the limit plus hydra's tasks of password checks (sshd's own
#    "Failed password" lines), its idle connection is cut and a new one
#    refused; the legit user is never refused;
#  - nginx with basic auth: hydra http-get (IPv6, 4 tasks), the legit user
#    with curl and the right password: the same, but for the bound on the
#    password checks ("password mismatch" lines), which are only shown:
#    hydra's 4 tasks send their requests together, about every 100 ms,
#    and nginx answers each in a millisecond or two, so the bound holds
#    while the element lands within that 100 ms of the limit's line (17 to
#    25 ms measured on two busy cores); a longer stall (a slow sync of the
#    ban file on a busy disk) lets a burst of 4 more through, which makes
#    the bound a bound on time;
#  - postfix with dovecot's SASL, logging through syslog to a socket of the
#    test's own over the sandbox's /dev/log: from a third address of the
#    attacker's (192.0.2.12), AUTH with wrong passwords, EHLO 198.51.100.20
#    and user names that hold the legit user's address: that address is
#    banned at the limit, its next connection refused; the legit user's AUTH
#    succeeds before and after, more times than the limit.
# Takes about 40 s, 50 to 55 s on two busy cores.
# Usage: guarded_servers_test.sh <gatewardend>
set -uo pipefail
gatewardend=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/client-namespaces.sh"
source "$here/../daemon/servers.sh"
needs_tools hydra curl ssh sshd nginx htpasswd openssl postfix dovecot python3
firewall_backend=nftables

limit=3
tasks=4
pids=()
stop_server() { stop_children "${pids[@]}"; }
open_clients guarded 2222
ufw allow 8081/tcp >/dev/null
ufw allow 2525/tcp >/dev/null
private_accounts || { echo "FAILED: cannot make the private accounts"; exit 1; }
start_syslog || { echo "FAILED: no syslog socket of the test's own"; exit 1; }
pids+=("$syslog_pid")
start_sshd 2222 "MaxAuthTries 6" "MaxStartups 64:30:128" ||
  { echo "FAILED: sshd does not start"; exit 1; }
pids+=("$sshd_pid")
start_nginx 8081 || { echo "FAILED: nginx does not start"; exit 1; }
pids+=("$nginx_pid")
# dovecot answers a failed AUTH at once: its delay would only slow the test.
start_dovecot 1143 "auth_failure_delay = 0" || { echo "FAILED: dovecot does not start"; exit 1; }
pids+=("$dovecot_pid")
start_postfix 2525 || { echo "FAILED: postfix does not start"; exit 1; }
pids+=("$postfix_pid")
check "postfix logs through the test's own socket" grep -q "postfix/master.*daemon started" syslog.log

cat >gatewardend.toml <<CONF
[manager]
fail_limit = $limit
fail_minutes = 10
ban_minutes = 10
ban_file = "$PWD/bans.db"
firewall = "nftables"
control_socket = "$PWD/control.sock"

[[guard]]
name = "sshd"
file = "$PWD/sshd.log"
preset = "sshd"

[[guard]]
name = "nginx"
file = "$PWD/nginx-error.log"
preset = "nginx-auth"

[[guard]]
name = "postfix"
file = "$PWD/syslog.log"
preset = "postfix-sasl"
CONF
: >gatewardend.err
"$gatewardend" --config gatewardend.toml 2>gatewardend.err &
pids+=($!)
check "gatewardend starts" until_true 10 grep -q "started with 3 guards" gatewardend.err

printf '%s\n' 123456 password admin letmein qwerty dragon monkey abc123 \
  iloveyou trustno1 $(seq -f 'guess-%g' 40) >words

# The legit user: a login every 0.2 s until told to stop (stop file) or 300
# logins, its exit status (0: in) to legit.log.
legit_ssh() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -e stop-legit ] && break
    in_legit bash -c "cd $PWD && $(declare -f ssh_client) && ssh_client -p 2222 \
      -i ssh/client -o PreferredAuthentications=publickey gwlegit@198.51.100.1 true" \
      >/dev/null 2>&1
    echo $? >>legit.log
    sleep 0.2
  done
}
legit_http() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -e stop-legit ] && break
    in_legit curl -s -o /dev/null -w '%{http_code}\n' --connect-timeout 2 --max-time 10 \
      -u "gwuser:$server_password" http://198.51.100.1:8081/ >>legit-http.log
    sleep 0.2
  done
}

# An idle connection of the attacker to a port: open, then closed by the
# ban (its file says "open", then "closed").
idle_connection() {
  ip netns exec "$attacker_ns" timeout 40 bash -c '
    exec 3<>/dev/tcp/'"$1"'/'"$2"' || exit 1
    echo open
    cat <&3 >/dev/null 2>&1
    echo closed' >"$3" 2>/dev/null &
  pids+=($!)
}

# not_connecting HOST PORT: the attacker's new connection is not made
# within 3 s.
not_connecting() {
  ! in_attacker timeout 3 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}

# The user name that writes the legit user's address into sshd's line.
in_attacker ip addr add 192.0.2.11/24 dev eth0
for round in 1 2; do
  in_attacker bash -c "cd $PWD && $(declare -f ssh_client) && ssh_client -p 2222 \
    -b 192.0.2.11 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
    'x from 198.51.100.20 port 22'@192.0.2.1 true" >/dev/null 2>&1
done
check "sshd logged the user name" \
  grep -q "invalid user x from 198.51.100.20 port 22 from 192.0.2.11 port" sshd.log
check "the address that sent it is banned for it" until_true 10 rule_for 192.0.2.11
check "the address in the user name is not" no_rule_for 198.51.100.20

: >legit.log
: >legit-http.log
legit_ssh &
pids+=($!)
check "the legit user logs in with its key" until_true 15 grep -qx 0 legit.log

echo "== sshd: hydra over ssh from 192.0.2.10, $tasks tasks"
idle_connection 192.0.2.1 2222 idle-ssh.log
check "sshd: the attacker's idle connection is open" until_true 5 grep -qx open idle-ssh.log
ip netns exec "$attacker_ns" timeout 40 hydra -I -4 -l gwuser -P words -t "$tasks" -w 5 \
  -s 2222 192.0.2.1 ssh >hydra-ssh.log 2>&1 &
hydra=$!
pids+=("$hydra")
if check "sshd: the attacker is banned" until_true 30 rule_for 192.0.2.10; then
  check "sshd: the idle connection was cut with the ban" until_true 3 grep -qx closed idle-ssh.log
  check "sshd: the attacker has no open connection left" until_true 3 no_connections_with 192.0.2.10
  check "sshd: a new connection of the attacker is refused" \
    not_connecting 192.0.2.1 2222
fi
sleep 2
stop_children "$hydra"
checks=$(grep -c "Failed password for .* from 192.0.2.10 port" sshd.log)
echo "sshd: password checks the attacker got: $checks (limit $limit, $tasks tasks)"
check "sshd: at most the limit plus hydra's tasks ($checks)" test "$checks" -le $((limit + tasks))
check "sshd: hydra found no password" test "$(grep -c "password: $server_password" hydra-ssh.log)" -eq 0

echo "== nginx: hydra http-get from 2001:db8:a::10, $tasks tasks"
legit_http &
pids+=($!)
check "the legit user gets nginx's page" until_true 10 grep -qx 200 legit-http.log
idle_connection 2001:db8:a::1 8081 idle-http.log
check "nginx: the attacker's idle connection is open" until_true 5 grep -qx open idle-http.log
ip netns exec "$attacker_ns" timeout 40 hydra -I -6 -l gwuser -P words -t "$tasks" -w 5 \
  -s 8081 2001:db8:a::1 http-get / >hydra-http.log 2>&1 &
hydra=$!
pids+=("$hydra")
if check "nginx: the attacker is banned" until_true 30 rule_for 2001:db8:a::10; then
  check "nginx: the idle connection was cut with the ban" until_true 3 grep -qx closed idle-http.log
  check "nginx: the attacker has no open connection left" until_true 3 no_connections_with 2001:db8:a::10
  check "nginx: a new connection of the attacker is refused" \
    not_connecting 2001:db8:a::1 8081
fi
sleep 2
stop_children "$hydra"
checks=$(grep -c "password mismatch, client: 2001:db8:a::10," nginx-error.log)
echo "nginx: password checks the attacker got: $checks (limit $limit, $tasks tasks)"
check "nginx: hydra found no password" test "$(grep -c "password: $server_password" hydra-http.log)" -eq 0

echo "== postfix: AUTH with wrong passwords from 192.0.2.12"
smtp=$here/../daemon/smtp_auth.py
smtp_legit() {
  in_legit "$smtp" 198.51.100.1 2525 legit.example PLAIN gwuser "$server_password" >/dev/null
}
check "postfix: the legit user's AUTH succeeds" smtp_legit
in_attacker ip addr add 192.0.2.12/24 dev eth0
smtp_attack() {
  in_attacker "$smtp" --from 192.0.2.12 192.0.2.1 2525 "$1" "$2" "$3" wrong >/dev/null
}
smtp_attack 198.51.100.20 PLAIN gwuser
smtp_attack client.example PLAIN 'x unknown[198.51.100.20]: SASL PLAIN authentication failed: y'
smtp_attack client.example LOGIN nosuchuser
check "postfix logged the user name after the address" grep -q \
  "warning: unknown\[192.0.2.12\]: SASL PLAIN authentication failed: .*sasl_username=x unknown\[198.51.100.20\]" syslog.log
check "postfix: the attacker is banned at the limit" until_true 10 rule_for 192.0.2.12
check "postfix: the attacker's next connection is refused" \
  test "$(in_attacker timeout 3 "$smtp" --from 192.0.2.12 192.0.2.1 2525 x PLAIN gwuser wrong 2>/dev/null; echo $?)" = 124
checks=$(grep -c "warning: unknown\[192.0.2.12\]: SASL .* authentication failed" syslog.log)
echo "postfix: password checks the attacker got: $checks (limit $limit)"
check "postfix: the attacker got the limit of password checks ($checks)" test "$checks" -eq "$limit"
for ((i = 0; i <= limit; i++)); do
  check "postfix: the legit user's AUTH succeeds after the attack ($i)" smtp_legit
done

touch stop-legit
sleep 1
logins=$(wc -l <legit.log)
good=$(grep -cx 0 legit.log)
echo "legit user: $good of $logins logins over ssh succeeded"
check "every ssh login of the legit user succeeded ($good of $logins)" test "$good" -eq "$logins"
check "the legit user logged in over ssh many times" test "$logins" -ge 10
logins=$(wc -l <legit-http.log)
good=$(grep -cx 200 legit-http.log)
echo "legit user: $good of $logins logins to nginx succeeded"
check "every login of the legit user to nginx succeeded ($good of $logins)" test "$good" -eq "$logins"
check "the legit user was never banned" test -z "$(grep -E '^(198\.51\.100\.20|2001:db8:b::20)-' bans.db)"
check "no rule for the legit user" no_rule_for 198.51.100.20
sed 's/^/  gatewardend: /' gatewardend.err | head -n 20
exit "$failed"
