#!/usr/bin/env bash
# The operator's controls on the real ufw: a server with a control socket
# (control_server) bans an address through gatewarden-ctl, lists it, lifts it
# again; real connections from a client namespace show the address kept out
# and let in again, the firewall's chains and ufw's user.rules show the rule
# come and go.  Another user, made with setpriv, is refused and changes
# nothing; a malformed request leaves the server serving; a ban of
# loopback is refused, and loopback still served; once the server has
# stopped, the tool says that it may not be running.  Runs inside
# scripts/fw-sandbox, as root.
# Usage: operator_controls_test.sh <control_server> <gatewarden-ctl>
set -uo pipefail
source "$(dirname "$0")/client-namespaces.sh"
server_binary=$1
ctl=$2
port=7071

server=
stop_server() {
  [ -n "$server" ] && exec 7>&- && wait "$server" 2>/dev/null
}
open_clients operator "$port"
socket=$work/control.sock

# The server runs until its standard input, this pipe, is closed.
mkfifo input
"$server_binary" "$port" "$work/bans.db" "$socket" <input >server.log 2>server.err &
server=$!
exec 7>input
check "the server listens" until_true 10 grep -qx listening server.log

# The attacker's view: one connection, bounded, answered "open" or "banned";
# "kept out" when the firewall lets no connection through.
attacker_sees() {
  in_attacker timeout 3 bash -c "exec 3<>/dev/tcp/192.0.2.1/$port && head -n 1 <&3" \
    2>/dev/null || echo "kept out"
}
in_user_rules() { grep -q -- "-A ufw-user-input -s 192.0.2.10 -j DROP" /etc/ufw/user.rules; }
not_in_user_rules() { ! in_user_rules; }
ctl() { "$ctl" --socket "$socket" "$@"; }

check "before any ban the attacker is let in" test "$(attacker_sees)" = open

ctl ban 192.0.2.10 >ban.out 2>ban.err
status=$?
check "gatewarden-ctl ban exits with 0 (was $status: $(cat ban.err))" test "$status" -eq 0 -a ! -s ban.err
check "and says what it banned (said: $(cat ban.out))" test "$(cat ban.out)" = "banned 192.0.2.10"
check "the deny rule stands in the firewall's chain" rule_for 192.0.2.10
check "and in ufw's user.rules" in_user_rules
check "the attacker is kept out" test "$(attacker_sees)" = "kept out"

# The socket given after the request, in its short form.
"$ctl" list -s "$socket" >list.out 2>list.err
status=$?
cat list.out
check "list exits with 0 (was $status)" test "$status" -eq 0
check "list shows the ban first with its address, start and time left" \
  grep -qE '^192\.0\.2\.10  since [0-9-]+ [0-9:]+ UTC  (59m|1h 0m) [0-9]+s left of 1h 0m 0s$' list.out

# Another user: refused by the socket's mode, and by its credentials when
# the mode would let it through.
other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" --socket "$socket" "$@"; }
check "the socket is the owner's alone" test "$(stat -c %a "$socket")" = 600
other lift 192.0.2.10 >other.out 2>other.err
status=$?
check "another user cannot reach the socket (status $status: $(cat other.err))" \
  grep -q 'Permission denied' other.err
chmod 0711 "$work" && chmod 0666 "$socket"
other lift 192.0.2.10 >other.out 2>other.err
status=$?
check "through an opened socket it is refused by its credentials (status $status: $(cat other.err))" \
  test "$status" -eq 1 -a "$(cat other.err)" = \
  "gatewarden-ctl: permission denied: only root and the server's user may use this socket"
chmod 0600 "$socket"
check "and the ban stands" rule_for 192.0.2.10
check "the attacker is still kept out" test "$(attacker_sees)" = "kept out"

# A request that is no request at all, an HTTP one, and one of a wrong
# address: each is answered with an error line, and the server goes on.
http=$(curl --http0.9 -s --max-time 5 --unix-socket "$socket" http://localhost/ 2>&1)
check "an HTTP request gets an error line (got: $http)" \
  test "${http#error unknown request}" != "$http"
ctl lift '192.0.2.10;reboot' >bad.out 2>bad.err
status=$?
check "a wrong address is refused with status 1 (was $status: $(cat bad.err))" \
  test "$status" -eq 1 -a "$(wc -l <bad.err)" -eq 1
check "the server still serves" grep -q '^192\.0\.2\.10  since' <(ctl list)

ctl lift 192.0.2.10 >lift.out 2>lift.err
status=$?
check "lift exits with 0 (was $status: $(cat lift.err))" test "$status" -eq 0
check "and says what it lifted (said: $(cat lift.out))" test "$(cat lift.out)" = "lifted 192.0.2.10"
check "the rule is gone from the firewall's chain" no_rule_for 192.0.2.10
check "and from ufw's user.rules" not_in_user_rules
check "the server holds the attacker banned no more: it is let in" \
  test "$(attacker_sees)" = open
check "the ban file is empty" test ! -s bans.db
check "list says that no ban is active" test "$(ctl list)" = "no active bans"
ctl lift 192.0.2.10 >again.out 2>again.err
status=$?
check "a second lift exits with 1 and says why (was $status: $(cat again.err))" \
  test "$status" -eq 1 -a "$(cat again.err)" = "gatewarden-ctl: 192.0.2.10 is not banned"

# Loopback is never banned: the host would cut itself off.
loopback_answers() {
  timeout 3 bash -c "exec 3<>/dev/tcp/$1/$port && head -n 1 <&3" 2>/dev/null
}
for address in 127.0.0.1 ::1; do
  ctl ban "$address" >loopback.out 2>loopback.err
  status=$?
  check "a ban of $address is refused with status 1 and why (was $status: $(cat loopback.err))" \
    test "$status" -eq 1 -a "$(cat loopback.err)" = \
    "gatewarden-ctl: $address is a loopback address, which is never banned"
  check "$address is still served" test "$(loopback_answers "$address")" = open
done
check "the firewall holds no rule for loopback" \
  test -z "$( (iptables -S ufw-user-input; ip6tables -S ufw6-user-input) | grep -E -- '-s (127\.|::1/)')"

# The counts of what was done: one ban and one lift, each with its commands
# (ufw's prepend, ss's cut, ufw's delete) timed; refusals are neither.
ctl stats >stats.out 2>stats.err
status=$?
check "stats exits with 0 (was $status: $(cat stats.err))" test "$status" -eq 0
check "and counts the one ban" \
  grep -qxE 'bans made +1' stats.out
check "and the one lift" grep -qxE 'lifts +1' stats.out
check "and no active ban" grep -qxE 'active bans +0' stats.out
check "and the firewall commands, timed ($(tr '\n' ' ' <stats.out))" \
  grep -qxE 'firewall commands +[3-9]' stats.out
ctl stats --prometheus >metrics.prom 2>stats.err
check "the metrics name the ban" grep -qx 'gatewarden_bans_total 1' metrics.prom
if command -v promtool >/dev/null; then
  check "promtool accepts the metrics ($(promtool check metrics <metrics.prom 2>&1 | tr '\n' ' '))" \
    timeout 20 promtool check metrics <metrics.prom
fi

exec 7>&-
wait "$server"
server=
# The record of what the operator did: root's requests, by its user id.
check "the server's log records the ban through the socket, by root" \
  grep -qx 'log: event=ban address=192.0.2.10 duration=3600 cause=control uid=0 result=banned' server.log
check "and its lift, and the second lift that found no ban" \
  test "$(grep -cx 'log: event=lift address=192.0.2.10 cause=control uid=0 result=lifted' server.log)" -eq 1 -a \
  "$(grep -cx 'log: event=lift address=192.0.2.10 cause=control uid=0 result=not_banned' server.log)" -eq 1
check "the server's log has a line for each refused ban of loopback, which says why" \
  test "$(grep -cxE 'log: event=refusal action=ban address=(127\.0\.0\.1|::1) reason=never_banned detail="a loopback address" cause=control uid=0' server.log)" -eq 2
check "and no other line: every other command succeeded" \
  test -z "$(grep '^log: ' server.log | grep -v -e ' cause=control uid=0 result=\(banned\|lifted\|not_banned\)$' -e ' reason=never_banned detail="a loopback address" cause=control uid=0$')"
check "nothing on the server's standard error" test ! -s server.err
check "the socket is removed with the manager" test ! -e "$socket"
ctl list >gone.out 2>gone.err
status=$?
check "without the server, list exits with 1 and says it may not be running (was $status: $(cat gone.err))" \
  test "$status" -eq 1 -a "$(cat gone.err)" = \
  "gatewarden-ctl: cannot reach $socket: No such file or directory; the server may not be running, or may serve its control socket elsewhere (--socket PATH)"
exit "$failed"
