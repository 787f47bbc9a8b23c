#!/usr/bin/env bash
# The real daemon on a real log file, with the stand-in sudo: every failure
# is counted exactly once while the log is rotated by rename and by copy and
# truncate, and while the daemon is killed with SIGKILL at random points,
# once with a rotation while it is down, and started again.
#
# Each address of 192.0.2.0/24 fails twice, and is banned at the limit of
# 2; each of 198.51.100.0/24 fails once and must never be.  A line counted
# twice bans an address of the second; a line skipped leaves one of the
# first unbanned.  The last address, failing twice at the end, says that
# the daemon has read everything.
# At the end, gatewarden-ctl status shows the guard's counts.
# Usage: kill_and_rotate_test.sh GATEWARDEND FAKE_SUDO GATEWARDEN_CTL [SEED]
set -uo pipefail
. "$(dirname "$0")/../check.sh"
daemon=$(realpath "$1")
fake_sudo=$(realpath "$2")
ctl=$3
seed=${4:-$RANDOM}
echo "seed $seed"
RANDOM=$seed

dir=$(mktemp -d /tmp/gatewardend-test.XXXXXX)
pid=
# The daemon runs in a session of its own and is killed with its group: a
# firewall command it had running would otherwise outlive it, and once this
# folder is gone, find the machine's real sudo on PATH.
cleanup() {
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "${GATEWARDEN_KEEP_TEST_DIR:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/bin" "$dir/log"
ln -s "$fake_sudo" "$dir/bin/sudo"
ln -s /bin/true "$dir/bin/flock"
export PATH=$dir/bin:$PATH GATEWARDEN_FAKE_DIR=$dir/bin
log=$dir/log/app.log
cat >"$dir/gatewardend.toml" <<CONFIG
[manager]
fail_limit = 2
ban_file = "$dir/bans.db"
control_socket = ""
[[guard]]
name = "app"
file = "$log"
patterns = ['login failed from (?P<address>[0-9a-f.:]+) port']
CONFIG
: >"$log"

starts=0
started_all() { test "$(grep -c '^started' "$dir/daemon.err" 2>/dev/null)" -ge "$starts"; }
start_daemon() {
  starts=$((starts + 1))
  setsid "$daemon" --config "$dir/gatewardend.toml" 2>>"$dir/daemon.err" &
  pid=$!
  until_true 10 started_all ||
    { echo "FAILED: the daemon did not start"; cat "$dir/daemon.err"; exit 1; }
}
kills=0
kill_daemon() {
  kills=$((kills + 1))
  kill -KILL -- "-$pid"
  wait "$pid" 2>/dev/null
  pid=
}
line() { printf 'Dec 26 10:00:00 host app[7]: login failed from %s port 4711\n' "$1" >>"$log"; }

# The failures in a random order.
events=()
for i in $(seq 1 120); do events+=("192.0.2.$i" "192.0.2.$i" "198.51.100.$i"); done
for ((i = ${#events[@]} - 1; i > 0; i--)); do
  j=$((RANDOM % (i + 1)))
  t=${events[i]}; events[i]=${events[j]}; events[j]=$t
done

start_daemon
# A line of the log without its line feed yet, being written at the start.
printf 'Dec 26 10:00:00 host app[7]: login failed from 192.0.2.250 port 4711' >>"$log"
printf '\n' >>"$log"
line 192.0.2.250
# As logrotate does, each rotation gives the old lines a name of their own.
# One rotation is seen before the next (logrotate rotates daily), not all
# lines before it: those that the daemon has not read when a rotation comes
# are read from the old file.  A line that matches nothing, of a length of
# its own, follows each rotation; the daemon has seen the rotation once its
# saved position is the end of that line in the new file, which no position
# in the old file can be.
rotations=0
seen_rotation() {
  local inode offset
  read -r _ _ _ inode offset _ < <(grep '^file app ' "$dir/bans.db.state")
  [ "$inode" = "$(stat -c %i "$log")" ] && [ "$offset" -eq "$(stat -c %s "$log")" ]
}
saved_a_line() {
  local inode offset
  read -r _ _ _ inode offset _ < <(grep '^file app ' "$dir/bans.db.state")
  [ "$inode" = "$(stat -c %i "$log")" ] && [ "$offset" -gt 0 ]
}
rotated() {
  printf 'rotation %s %*s\n' "$rotations" "$rotations" "" >>"$log"
  [ -z "$pid" ] || until_true 10 seen_rotation || echo "FAILED: rotation $rotations not seen"
}
rotate_by_rename() {
  rotations=$((rotations + 1))
  mv "$log" "$log.$rotations" && : >"$log" && rotated
}
rotate_by_copy() {
  # A copy is told by the bytes that the daemon has read of the file (one
  # of which it has read nothing may have been truncated or not).
  [ -z "$pid" ] || until_true 10 saved_a_line || echo "FAILED: no position saved in the log"
  rotations=$((rotations + 1))
  cp "$log" "$log.$rotations" && : >"$log" && rotated
}
for ((k = 0; k < ${#events[@]}; k++)); do
  line "${events[k]}"
  case $((RANDOM % 40)) in
    0) rotate_by_rename ;;
    1) rotate_by_copy ;;
    2) # Down: the log goes on, and is rotated meanwhile.
       by_copy=$((RANDOM % 2))
       ((by_copy == 0)) || until_true 10 saved_a_line ||
         echo "FAILED: no position saved in the log"
       kill_daemon
       line "${events[k + 1]:-192.0.2.251}"; k=$((k + 1))
       if ((by_copy)); then rotate_by_copy; else rotate_by_rename; fi
       start_daemon
       until_true 10 seen_rotation || echo "FAILED: rotation $rotations not seen" ;;
    3) sleep 0.0$((RANDOM % 10)); kill_daemon; start_daemon ;;
  esac
done
line 2001:db8::ff
line 2001:db8::ff
until_true 20 grep -q '^2001:db8::ff-' "$dir/bans.db"
check "the last address is banned" grep -q '^2001:db8::ff-' "$dir/bans.db"
kill -TERM "$pid"
check "SIGTERM stops the daemon cleanly" wait "$pid"
pid=
echo "$(cat "$log"* | grep -c 'login failed') failures, $kills SIGKILLs, $rotations rotations," \
  "$(grep -cE '^[0-9a-f.:]+-' "$dir/bans.db") bans"

# gatewarden-ctl status, on a run with a control socket (a daemon killed
# while it starts a firewall command leaves the socket served for a moment
# by the command's process, which would refuse the next start).
sed -i "s|^control_socket = .*|control_socket = \"$dir/control.sock\"|" "$dir/gatewardend.toml"
start_daemon
line 2001:db8::fe
line 2001:db8::fe
shows_counts() {
  timeout 10 "$ctl" --socket "$dir/control.sock" status |
    grep -qxE 'guard app read 2 matched 2 skipped 0 banned 1 error -'
}
check "gatewarden-ctl status shows the guard's counts" until_true 10 shows_counts
kill -TERM "$pid"
wait "$pid"
pid=

banned() { grep -c "^$1" "$dir/bans.db"; }
check "every address that failed twice is banned" test "$(banned '192\.0\.2\.')" -eq 121
check "no address that failed once is banned" test "$(banned '198\.51\.100\.')" -eq 0
check "no address banned twice" test -z "$(cut -d- -f1 "$dir/bans.db" | sort | uniq -d)"
check "the state file is whole" grep -qx 'gatewardend-state 1' "$dir/bans.db.state"
check "nothing but starts, stops and bans was reported" \
  test -z "$(grep -v -E '^(started|stopped|event=ban .* result=banned$)' "$dir/daemon.err")"
[ "$failed" -eq 0 ] || { cat "$dir/daemon.err"; ls -la "$dir" "$dir/bin"; cat "$dir/bans.db"; }
exit "$failed"
