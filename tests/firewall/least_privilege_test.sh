#!/usr/bin/env bash
# The shipped sudoers file gives a server's user exactly the firewall
# commands of the library, two ufw commands and the firewall helper with no
# arguments, and nothing else: no nft, no ss.  The helper, run so, makes the
# library's table, adds and deletes elements of its sets, lists it and
# closes connections, and refuses every other request: no other table, no
# element without a timeout, no loopback address, nothing of ::/16 (mapped
# and compatible ranges among them), no host name.
#
# Runs inside scripts/fw-sandbox, as root.  Makes an unprivileged user and
# the group "gatewarden" in private copies of /etc/passwd, /etc/group and
# /etc/shadow, installs the shipped file into a private /etc/sudoers.d, and
# keeps sudo's own state (/run/sudo, /var/lib/sudo) private too, so that
# nothing of it is left on the host.  Then runs the demonstration program as
# that user, on a clock forty times faster than the real one.
# The host-wide ufw lock file is made by the package's tmpfiles.d entry
# (root's, group gatewarden, mode 0640): the user can hold it, the user
# nobody cannot open it, and a file of another mode or owner is refused.
# The server with the nftables backend (line_login_server) runs as that user
# too, and bans a client from an address of the sandbox's own (loopback is
# never banned).
# Usage: least_privilege_test.sh <gatewarden-demo> <sudoers file> <line_login_server> <tmpfiles.d file> <gatewarden-firewall>
set -uo pipefail
source "$(dirname "$0")/../check.sh"
demo=$1
sudoers_file=$2
line_server=$3
tmpfiles_file=$4
helper_file=$5
# Where the package installs the helper, the path that the sudo rule names.
helper_dir=/usr/libexec/gatewarden
helper=$helper_dir/gatewarden-firewall
user=gwsandbox

fatal() { echo "FAILED: $*"; exit 1; }
not() { ! "$@"; }
# Never outside the sandbox: the test adds a user, mounts and changes the
# network.
[ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
  [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] ||
  fatal "not inside the firewall sandbox"

private=$(mktemp -d /tmp/gatewarden-least-privilege.XXXXXX)
made_dirs=()
cleanup() {
  cd /
  umount -l /run/sudo /var/lib/sudo /usr/libexec "$private" 2>/dev/null
  rmdir "$private" "${made_dirs[@]}" 2>/dev/null
}
trap cleanup EXIT
mount -n -t tmpfs -o mode=0755 gatewarden-least-privilege "$private" ||
  fatal "cannot mount a tmpfs"
for file in passwd group shadow; do
  cp -a "/etc/$file" "$private/$file" &&
    mount -n --bind "$private/$file" "/etc/$file" || fatal "cannot make a private /etc/$file"
done
cp -a /etc/sudoers.d "$private/sudoers.d" &&
  mount -n --bind "$private/sudoers.d" /etc/sudoers.d || fatal "cannot make a private /etc/sudoers.d"
for dir in /run/sudo /var/lib/sudo; do
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir" && made_dirs+=("$dir") || fatal "cannot make $dir"
  fi
  mount -n -t tmpfs -o mode=0711 gatewarden-sudo-state "$dir" ||
    fatal "cannot make a private $dir"
done

# A user id and a group id that nobody has.
id_free() { ! getent passwd "$1" >/dev/null && ! getent group "$1" >/dev/null; }
uid=64100
while ! id_free "$uid" || ! id_free $((uid + 1)); do uid=$((uid + 2)); done
getent passwd "$user" >/dev/null && fatal "a user $user exists already"
echo "$user:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "$user:!:19000:0:99999:7:::" >>/etc/shadow
echo "$user:x:$uid:" >>/etc/group
if getent group gatewarden >/dev/null; then
  sed -i -E "s/^(gatewarden:[^:]*:[^:]*:)(.+)$/\1\2,$user/; s/^(gatewarden:[^:]*:[^:]*:)$/\1$user/" /etc/group
else
  echo "gatewarden:x:$((uid + 1)):$user" >>/etc/group
fi

install -o root -g root -m 0440 "$sudoers_file" /etc/sudoers.d/gatewarden
check "visudo -c accepts the sudoers set-up with the shipped file" visudo -c

# The user's managers start the helper where the package puts it.
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups -- \
    env HOME="$private" GATEWARDEN_FIREWALL_HELPER="$helper" "$@"
}
# sudo -n as the user; what it printed on either stream, the host name
# warning left out (check.sh), and its exit status.
user_sudo() {
  local status=0
  as_user sudo -n "$@" 2>"$private/sudo.err" || status=$?
  without_sudo_host_warning "$private/sudo.err"
  return "$status"
}
check "the user is in the group gatewarden" grep -qw gatewarden <(as_user id -nG)
check "the user is not root" test "$(as_user id -u)" = "$uid"

# ufw fills some chains of its own lazily, at the first change of a rule, so
# the state that counts is its status and its user chains.
firewall_state() {
  ufw status verbose
  iptables -S ufw-user-input
  ip6tables -S ufw6-user-input
}
baseline=$(firewall_state)

# allowed <reply> <ufw arguments...>
allowed() {
  local expected=$1 reply
  shift
  reply=$(user_sudo ufw "$@")
  check "allowed: sudo -n ufw $* (ufw: $reply)" test "$reply" = "$expected"
}
allowed "Rule added" prepend deny from 192.0.2.50 to any
check "the rule is in place" \
  grep -qx -- '-A ufw-user-input -s 192.0.2.50/32 -j DROP' <(iptables -S ufw-user-input)
allowed "Rule deleted" delete deny from 192.0.2.50 to any
allowed "Rule added (v6)" prepend deny from 2001:db8::50 to any
allowed "Rule deleted (v6)" delete deny from 2001:db8::50 to any
# The networks that a manager with prefixes set bans, no wider than /16 and
# /32.
allowed "Rule added" prepend deny from 198.51.100.0/24 to any
allowed "Rule deleted" delete deny from 198.51.100.0/24 to any
allowed "Rule added" prepend deny from 198.51.0.0/16 to any
allowed "Rule deleted" delete deny from 198.51.0.0/16 to any
allowed "Rule added (v6)" prepend deny from 2001:db8:a::/64 to any
allowed "Rule deleted (v6)" delete deny from 2001:db8:a::/64 to any
allowed "Rule added (v6)" prepend deny from 2001:db8::/32 to any
allowed "Rule deleted (v6)" delete deny from 2001:db8::/32 to any
check "the firewall is back as it was" test "$(firewall_state)" = "$baseline"

# The firewall helper, as the package installs it, root's, mode 0755, in a
# private view of /usr/libexec (an overlay whose changes stay on the tmpfs):
# a folder made on the host's disk would be shared with the other runs of
# this test, and the first run to end would take it from the others.
mkdir -p "$private/libexec-changes" "$private/libexec-work" &&
  mount -n -t overlay gatewarden-libexec \
    -o "lowerdir=/usr/libexec,upperdir=$private/libexec-changes,workdir=$private/libexec-work" \
    /usr/libexec || fatal "cannot mount a private /usr/libexec"
mkdir -p "$helper_dir" || fatal "cannot make $helper_dir"
install -o root -g root -m 0755 "$helper_file" "$helper" || fatal "cannot install the helper"

# The ruleset but the library's table, without the packet counters.
other_tables() {
  nft list ruleset 2>/dev/null | sed -n '/^table inet gatewarden {/,/^}/!p' |
    sed -E 's/counter packets [0-9]+ bytes [0-9]+/counter/g'
}
nft_baseline=$(other_tables)
# asked <request line>: the helper's reply to it, run as the user through
# sudo with no arguments, as a manager starts it.
asked() {
  printf '%s\n' "$1" | as_user timeout 20 sudo -n "$helper" 2>"$private/sudo.err"
  without_sudo_host_warning "$private/sudo.err"
}
# helper_does <description> <request line>: the helper carries it out.
helper_does() {
  local reply
  reply=$(asked "$2")
  check "allowed through the helper: $1 (reply: ${reply:0:200})" test "$reply" = "done 0"
}
# helper_refuses <description> <request line>: the helper refuses it, and
# says why.
helper_refuses() {
  local reply
  reply=$(asked "$2")
  check "refused by the helper: $1 (reply: ${reply:0:200})" test "${reply%% *}" = refused
}
in_set() { nft get element inet gatewarden "$1" "{ $2 }" >/dev/null 2>&1; }
not_in_set() { ! in_set "$@"; }
helper_does "the table's creation" "table gatewarden"
helper_does "the table's creation again" "table gatewarden"
check "the table holds its four sets and its chain" \
  test "$(nft list table inet gatewarden | grep -cE '^\s+(set banned[46](net)?|chain input) \{')" -eq 5
check "its chain accepts loopback before its four drops" \
  test "$(nft list chain inet gatewarden input | grep -E 'iif|drop' | tr -s '\t ' ' ')" = \
  "$(printf ' %s\n' 'iif "lo" accept' 'ip saddr @banned4 drop' 'ip6 saddr @banned6 drop' \
    'ip saddr @banned4net drop' 'ip6 saddr @banned6net drop')"
helper_does "the creation of a table of another name" "table gatewarden_b0"
nft delete table inet gatewarden_b0
helper_does "bans of both families, addresses and networks, NAT64 ones too, in one transaction" \
  "ban gatewarden 192.0.2.50 3600 192.0.2.51 99999999 2001:db8::50 60 198.51.100.0/24 60 192.0.2.0/31 60 2001:db8:a::/64 60 64:ff9b::c000:201 60 64:ff9b::c000:200/120 60"
helper_does "the same again, which renews their timeouts" "ban gatewarden 192.0.2.50 3600 192.0.2.51 99999999"
for element in banned4:192.0.2.51 banned6:2001:db8::50 banned4net:198.51.100.0/24 \
  banned6net:2001:db8:a::/64 banned6:64:ff9b::c000:201; do
  check "${element#*:} is in ${element%%:*}" in_set "${element%%:*}" "${element#*:}"
done
check "its timeout is the one given" \
  nft list set inet gatewarden banned4 | grep -qE '192\.0\.2\.51 timeout (3y2m|1157d|[0-9]+[dhms])'
many=$(for i in $(seq 0 1999); do printf ' 198.51.%d.%d 60' $((i / 250)) $((i % 250 + 1)); done)
helper_does "2,000 bans in one request" "ban gatewarden$many"
check "all 2,000 are in the set" \
  test "$(nft -j list set inet gatewarden banned4 | grep -o '"198\.51\.[0-9]*\.[0-9]*"' | wc -l)" -eq 2000
helper_does "a lift" "lift gatewarden 192.0.2.50 198.51.100.0/24"
helper_does "a lift of an element that is gone already" "lift gatewarden 192.0.2.50"
check "the lifted elements are gone" not_in_set banned4 192.0.2.50
check "the lifted network is gone" not_in_set banned4net 198.51.100.0/24
helper_does "the closing of connections" "cut 192.0.2.50 2001:db8::50 198.51.100.0/24 2001:db8:a::/64"
listing=$(asked "list gatewarden")
check "allowed through the helper: the JSON listing of the table (${listing:0:60})" \
  test "${listing:0:5}" = "done " -a "$(sed -n 2p <<<"$listing" | head -c 13)" = '{"nftables": '
for request in "table other" "table gatewarden_B" "list ruleset" "flush gatewarden" \
  "ban gatewarden 192.0.2.52" "ban gatewarden 192.0.2.52 0" "ban gatewarden 192.0.2.52 100000000" \
  "ban gatewarden 127.0.0.1 60" "ban gatewarden 0177.0.0.1 60" "ban gatewarden 127.1 60" \
  "ban gatewarden ::1 60" "ban gatewarden ::ffff:127.0.0.1 60" "ban gatewarden ::192.0.2.1 60" \
  "ban gatewarden ::/32 60" "ban gatewarden 64:ff9b::7f00:1 60" "ban gatewarden 10.0.0.0/8 60" \
  "ban gatewarden cafe.be 60" "ban gatewarden 192.0.2.52 60; flush ruleset" \
  "cut 127.0.0.1" "cut 192.0.2.52 or dst 127.0.0.1"; do
  helper_refuses "$request" "$request"
done
check "nothing of the refused requests reached the table" not_in_set banned4 192.0.2.52
status=0
output=$(as_user timeout 20 sudo -n "$helper" --help </dev/null 2>&1) || status=$?
check "refused: the helper with an argument (sudo: $output)" \
  test "$status" -ne 0 -a "$(without_sudo_host_warning <(printf '%s\n' "$output"))" = "sudo: a password is required"
check "the helper ends when its input ends" as_user timeout 10 sudo -n "$helper" </dev/null
nft delete table inet gatewarden

# The nft commands that the library once ran through sudo, and forms
# beyond them: sudo runs none of them now.
# table_command <table>: the command that makes the table.
table_command() {
  local t="inet $1"
  echo "add table $t; add set $t banned4 { type ipv4_addr; flags timeout; }; add set $t banned6 { type ipv6_addr; flags timeout; }; add set $t banned4net { type ipv4_addr; flags interval, timeout; }; add set $t banned6net { type ipv6_addr; flags interval, timeout; }; add chain $t input { type filter hook input priority filter - 10; policy accept; }; flush chain $t input; add rule $t input iif lo accept; add rule $t input ip saddr @banned4 drop; add rule $t input ip6 saddr @banned6 drop; add rule $t input ip saddr @banned4net drop; add rule $t input ip6 saddr @banned6net drop"
}
table_command=$(table_command gatewarden)
# ban <set> <element> [<seconds>]: a ban's command in the library's form;
# lift <set> <element>: a lift's.
ban() {
  local add="add element inet gatewarden $1 { $2 timeout ${3:-60}s }"
  echo "$add; delete element inet gatewarden $1 { $2 }; $add"
}
lift() { echo "add element inet gatewarden $1 { $2 timeout 1s }; delete element inet gatewarden $1 { $2 }"; }

# refused <sudo arguments...>: sudo refuses it without running anything.
refused() {
  local output status=0
  output=$(user_sudo "$@") || status=$?
  check "refused: sudo -n $* (sudo: $output)" \
    test "$status" -ne 0 -a "$output" = "sudo: a password is required"
}
refused nft -j list table inet gatewarden
refused nft "$table_command"
refused nft "$(ban banned4 192.0.2.51)"
refused nft "$(lift banned4 192.0.2.51)"
refused ss -t -K dst 192.0.2.51
refused ss -t -K dst "[2001:db8::51]"
refused ufw disable
refused ufw status
refused ufw prepend deny from any to any
refused ufw --force reset
refused ufw insert 1 deny from 192.0.2.51 to any
refused ufw prepend allow from 192.0.2.51 to any
refused ufw prepend deny from 192.0.2.0/15 to any
refused ufw prepend deny from 10.0.0.0/8 to any
refused ufw prepend deny from 0.0.0.0/0 to any
refused ufw delete deny from 0.0.0.0/0 to any
refused ufw prepend deny from 192.0.2.0/016 to any
refused ufw prepend deny from 192.0.2.0/24/24 to any
refused ufw prepend deny from 192.0.2.0/24 to any port 22
refused ufw prepend deny from ::/0 to any
refused ufw prepend deny from 2001:db8::/31 to any
refused ufw prepend deny from 2001::/16 to any
refused ufw prepend deny from 2001:db8::/128 to any
refused ufw prepend deny from any/24 to any
refused ufw prepend deny from 192.0.2.51 to any port 22
refused ufw prepend deny from "192.0.2.51;reboot" to any
refused ufw delete allow from 127.0.0.1
refused ufw --dry-run prepend deny from 192.0.2.51 to any
refused /usr/sbin/ufw prepend deny from 192.0.2.51 to any proto tcp
refused -u nobody ufw prepend deny from 192.0.2.51 to any
refused ss
refused ss -t -K
refused ss -K dst 192.0.2.51
refused ss -t dst 192.0.2.51
refused ss -t -K src 192.0.2.51
refused ss -t -K dst 192.0.2.0/15
refused ss -t -K dst 0.0.0.0/0
refused ss -t -K dst "[::/0]"
refused ss -t -K dst "[2001:db8::/31]"
refused ss -t -K dst 192.0.2.0/24 sport = :22
refused ss -t -K dst 192.0.2.51:22
refused ss -t -K dst "[2001:db8::51]:22"
refused ss -t -K dst "[2001:db8::51]/64"
refused ss -t -K dst 192.0.2.51 sport = :22
refused ss -t -K dst 192.0.2.51 dport = :22
refused ss -t -K dport = :22
refused ss -t -K state established
refused ss -t -K state established dst 192.0.2.51
refused ss -t -K dst 192.0.2.51 state listening
refused ss -t -K dst 192.0.2.51 or src 192.0.2.52
refused ss -t -K dst 192.0.2.51 or dst 10.0.0.0/8
refused ss -t -K dst 192.0.2.51 or
refused ss -t -K dst 192.0.2.51 or dport = :22
refused ss -t -K dst 192.0.2.51 and dst 192.0.2.52
refused ss -t -K dst any
refused ss -u -K dst 192.0.2.51
refused ss -t -K -a dst 192.0.2.51
refused ss -tK dst 192.0.2.51
refused ss -t -K dst "192.0.2.51;reboot"
refused iptables -F
refused nft list ruleset
refused nft flush ruleset
refused nft list table inet gatewarden
refused nft -j list ruleset
refused nft -j list table inet other
refused nft -j list table ip gatewarden
refused nft -j list table inet gatewarden "; flush ruleset"
refused nft -j -f /dev/stdin list table inet gatewarden
refused nft -j list table inet gatewarden -f /dev/stdin
refused nft delete table inet gatewarden
refused nft flush table inet gatewarden
refused nft flush set inet gatewarden banned4
refused nft -f /dev/stdin
refused nft add table inet other
refused nft "add rule inet gatewarden input ip saddr 192.0.2.51 accept"
refused nft "add element inet gatewarden banned4 { 192.0.2.0/24 }; delete element inet gatewarden banned4 { 192.0.2.0/24 }"
refused nft "add element inet gatewarden banned4net { 10.0.0.0/8 }; delete element inet gatewarden banned4net { 10.0.0.0/8 }"
refused nft "add element inet gatewarden banned6net { ::/0 }; delete element inet gatewarden banned6net { ::/0 }"
refused nft "add element inet gatewarden banned4net { 192.0.2.0-192.0.2.99 }; delete element inet gatewarden banned4net { 192.0.2.0-192.0.2.99 }"
refused nft "add element inet gatewarden banned4 { 192.0.2.51 }; delete element inet gatewarden banned4 { 192.0.2.51 }; flush ruleset"
refused nft "add element inet gatewarden banned4 { 192.0.2.51 }; delete element inet gatewarden banned4 { 192.0.2.51 }; add element inet gatewarden banned4 { 192.0.2.51 timeout 100000000s }"
refused nft "add element inet gatewarden banned4 { 192.0.2.51 }; delete element inet gatewarden banned4 { 192.0.2.51 }; add element inet gatewarden banned4 { 192.0.2.51 timeout 60s comment x }"
refused nft "add element ip filter banned4 { 192.0.2.51 }; delete element ip filter banned4 { 192.0.2.51 }"
refused nft "add element inet gatewarden banned4 { 192.0.2.51 }"
refused nft "delete element inet gatewarden banned4 { 192.0.2.51 }"
refused nft "${table_command}; flush ruleset"
refused nft "${table_command/priority filter - 10/priority filter + 10}"
refused nft "${table_command/ drop/ accept}"
refused nft -c "$table_command"
refused nft "${table_command/flush chain inet gatewarden input/flush chain inet gatewarden_b input}"
refused nft "$(table_command gatewarden_)"
refused nft "$(table_command gatewarden_B)"
refused nft "$(table_command gatewarden_0123456789abcdefg)"
refused nft "${table_command/add rule inet gatewarden input iif lo accept; /}"
# What the library never composes and the rule once let through.  An
# element without a timeout, where the add list and the delete list differ,
# in the old form and in the one of today:
refused nft "add element inet gatewarden banned4 { 192.0.2.51, 192.0.2.52 }; delete element inet gatewarden banned4 { 192.0.2.52 }"
refused nft "add element inet gatewarden banned4 { 192.0.2.51, 192.0.2.52 }; delete element inet gatewarden banned4 { 192.0.2.52 }; add element inet gatewarden banned4 { 192.0.2.52 timeout 60s }"
refused nft "add element inet gatewarden banned4 { 192.0.2.51 timeout 60s, 192.0.2.52 }; delete element inet gatewarden banned4 { 192.0.2.52 }"
refused nft "$(lift banned4 192.0.2.51); add element inet gatewarden banned4 { 192.0.2.52 }"
# A timeout of 0 s, which nft reads as none:
refused nft "add element inet gatewarden banned4 { 192.0.2.51 }; delete element inet gatewarden banned4 { 192.0.2.51 }; add element inet gatewarden banned4 { 192.0.2.51 timeout 0s }"
refused nft "$(ban banned4 192.0.2.51 0)"
refused nft "$(lift banned4 192.0.2.51 | sed 's/timeout 1s/timeout 0s/')"
# Loopback, ::/16 (the IPv4-mapped and compatible ranges with it), octal and
# short IPv4 forms that nft and ss read as loopback, host names:
refused nft "add element inet gatewarden banned4 { 127.0.0.1 }; delete element inet gatewarden banned4 { 127.0.0.1 }; add element inet gatewarden banned4 { 127.0.0.1 timeout 60s }"
refused nft "$(ban banned4 127.0.0.1)"
refused nft "$(ban banned4 0177.0.0.1)"
refused nft "$(ban banned4 127.1)"
refused nft "$(ban banned4net 127.0.0.0/16)"
refused nft "$(ban banned4 cafe.be)"
refused nft "add element inet gatewarden banned6net { ::/32 }; delete element inet gatewarden banned6net { ::/32 }; add element inet gatewarden banned6net { ::/32 timeout 60s }"
refused nft "$(ban banned6net ::/32)"
refused nft "$(ban banned6net ::ffff:0.0.0.0/96)"
refused nft "$(ban banned6net 0:0:0:0:0:ffff::/96)"
refused nft "$(ban banned6 ::1)"
refused nft "$(ban banned6 0::1)"
refused nft "$(ban banned6 ::ffff:127.0.0.1)"
refused nft "$(ban banned6 ::127.0.0.1)"
refused ss -t -K dst "[::/32]"
refused ss -t -K dst "[::ffff:0.0.0.0/96]"
refused ss -t -K dst 127.0.0.0/16
refused ss -t -K dst "[cafe.be]"
refused ss -t -K dst cafe.be
refused ss -t -K dst 127.0.0.1
refused ss -t -K dst 0177.0.0.1
refused ss -t -K dst 127.1
refused ss -t -K dst "[::1]"
refused ss -t -K dst "[::ffff:127.0.0.1]"
refused ss -t -K dst 192.0.2.51 or dst 127.0.0.1
refused ufw prepend deny from 127.0.0.1 to any
refused ufw prepend deny from 127.0.0.0/16 to any
refused ufw prepend deny from ::1 to any
refused ufw prepend deny from ::ffff:127.0.0.1 to any
refused ufw prepend deny from ::/32 to any
refused ufw delete deny from ::ffff:0.0.0.0/96 to any
refused ufw prepend deny from 0177.0.0.1 to any
refused ufw prepend deny from cafe.be to any
refused sh -c true
check "ufw is still active and the firewall as it was" \
  test "$(firewall_state)" = "$baseline"
check "no nftables table but the library's changed" test "$(other_tables)" = "$nft_baseline"

# The lock file as the package makes it at boot; /run is the sandbox's own.
lock=/run/lock/gatewarden.lock
[ -e "$lock" ] && fatal "$lock exists before the package's entry made it"
check "systemd-tmpfiles makes the lock file from the package's entry" \
  systemd-tmpfiles --create "$tmpfiles_file"
check "the lock file is root's, group gatewarden, mode 0640 (was $(stat -c '%U:%G %a' "$lock"))" \
  test "$(stat -c '%U:%G %a' "$lock")" = "root:gatewarden 640"
check "as the user, the lock file opens read-only and takes an flock" \
  as_user bash -c "exec 9<$lock && flock -n 9"
check "the user nobody cannot open the lock file, so cannot hold it" \
  not setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "exec 9<$lock" 2>/dev/null

# The library itself, as that user: the demonstration bans 192.168.2.75 at
# about 2 s and the sweeper lifts it at about 120 s of its clock.
run=$private/run
mkdir "$run" && cp "$demo" "$run/gatewarden-demo" && chown -R "$user:" "$run"
cd "$run"
as_user timeout -k 5 30 faketime -f '+0 x40' ./gatewarden-demo >out 2>err &
demo_pid=$!
rule_in_place() {
  iptables -S ufw-user-input | grep -qx -- '-A ufw-user-input -s 192.168.2.75/32 -j DROP'
}
check "as the user, the ban is in the firewall" until_true 5 rule_in_place
check "as the user, the ban file lists it" grep -Eq '^192\.168\.2\.75-[0-9]+$' gatewarden.db
wait "$demo_pid"
status=$?
check "as the user, the demonstration exits with 0 (was $status)" test "$status" -eq 0
check "as the user, it prints 0 then 1 (was: $(tr '\n' ' ' <out))" test "$(cat out)" = $'0\n1'
check "as the user, standard error names the ban file" \
  grep -qx "gatewarden-demo: ban file $PWD/gatewarden.db" err
check "as the user, nothing else on standard error" \
  test -z "$(without_sudo_host_warning err | grep -v '^gatewarden-demo: ban file ')"
[ -s err ] && sed 's/^/stderr: /' err
check "as the user, the sweeper lifted the ban" test "$(firewall_state)" = "$baseline"
check "as the user, the ban file is empty at the end" test -f gatewarden.db -a ! -s gatewarden.db

# A lock file that another user could hold or that another user made: the
# user's ban is refused, says why on standard error, and makes no rule.
# refused_lock <description> <reason in the log line> <how to make the file...>
refused_lock() {
  local description=$1 reason=$2
  shift 2
  rm -f "$lock" gatewarden.db
  "$@"
  as_user timeout -k 5 30 faketime -f '+0 x200' ./gatewarden-demo >out 2>err
  check "$description: the ban fails (printed: $(tr '\n' ' ' <out))" test "$(cat out)" = $'0\n0'
  check "$description: the refusal is on standard error" grep -qxF \
    "ban of 192.168.2.75 failed: the host-wide ufw lock file \"$lock\" $reason; it must be a regular file of root's, group gatewarden, mode 0640" err
  check "$description: no rule was made" test "$(firewall_state)" = "$baseline"
}
lock_as() {  # lock_as <owner:group> <mode>
  install -o "${1%%:*}" -g "${1##*:}" -m "$2" /dev/null "$lock"
}
refused_lock "mode 0600" "cannot be opened: Permission denied" lock_as root:gatewarden 0600
refused_lock "mode 0644" "has mode 0644, not 0640" lock_as root:gatewarden 0644
refused_lock "made by the user nobody" "is owned by uid 65534, not by root" \
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "umask 022 && : >$lock"
rm -f "$lock"
systemd-tmpfiles --create "$tmpfiles_file"

# The library with the nftables backend, as that user: it makes its table
# and bans a client at the second wrong password, cutting the client's
# connection.  The client is this namespace itself from an address of the
# documentation range on its loopback device: a connection to it comes from
# it, and, unlike a loopback address, it may be banned.
client=192.0.2.77
ip addr add "$client/32" dev lo || fatal "cannot give the loopback device $client"
cp "$line_server" "$run/line_login_server" && chown "$user:" "$run/line_login_server"
as_user timeout -k 5 30 ./line_login_server 7072 right nft.db 2 nftables >nft.out 2>nft.err &
server_pid=$!
check "as the user, the nftables server listens" until_true 10 grep -qx listening nft.out
# The ban is made off the server's thread: past the limit the client goes
# on, 0.2 s apart, until the cut ends its connection.
timeout 10 bash -c 'exec 3<>/dev/tcp/'"$client"'/7072 || exit 1
  for i in $(seq 20); do echo "guess-$i" >&3 2>/dev/null || break; IFS= read -r -t 5 reply <&3 || break
    if [ "$i" -ge 2 ]; then sleep 0.2; fi; done' \
  >/dev/null 2>&1
wait "$server_pid"
check "as the user, the table was made and the ban is in its set" in_set banned4 "$client"
check "as the user, the ban file lists it" grep -Eq "^::ffff:${client//./\\.}-[0-9]+\$" nft.db
# ss closes both ends, which are both the client's address: the server's end
# is aborted, or first reset by the client's end.
check "as the user, the server's end of the connection failed: it was cut" \
  grep -qxE '(read|write): (Software caused connection abort|Connection reset by peer)' nft.out
check "as the user, nothing on the server's standard error" test -z "$(without_sudo_host_warning nft.err)"
[ -s nft.err ] && sed 's/^/stderr: /' nft.err
check "as the user, no nftables table but the library's changed" test "$(other_tables)" = "$nft_baseline"
exit "$failed"
