#!/usr/bin/env bash
# A journal guard on journal files that systemd-journal-remote writes, with
# the real daemon and the stand-in sudo: old entries are history, new ones
# are read as they come (no polling), and after a SIGKILL the daemon goes on
# after the saved cursor, counting an entry written while it was down.
# Usage: journal_test.sh GATEWARDEND FAKE_SUDO
set -uo pipefail
. "$(dirname "$0")/../check.sh"
remote=/lib/systemd/systemd-journal-remote
[ -x "$remote" ] || { echo "SKIPPED: $remote is not installed (Debian systemd-journal-remote)"; exit 77; }
daemon=$(realpath "$1")
fake_sudo=$(realpath "$2")
dir=$(mktemp -d /tmp/gatewardend-journal.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/bin" "$dir/journal"
ln -s "$fake_sudo" "$dir/bin/sudo"
ln -s /bin/true "$dir/bin/flock"
export PATH=$dir/bin:$PATH GATEWARDEN_FAKE_DIR=$dir/bin
cat >"$dir/gatewardend.toml" <<CONFIG
[manager]
fail_limit = 2
ban_file = "$dir/bans.db"
control_socket = ""
[[guard]]
name = "sshd"
journal = { SYSLOG_IDENTIFIER = "sshd", directory = "$dir/journal" }
patterns = ['^Failed password for \\S+ from (?P<address>[0-9.]+) port [0-9]+ ssh2$']
CONFIG

entries=0
entry() {  # entry IDENTIFIER ADDRESS: one entry in the journal file
  entries=$((entries + 1))
  printf '__REALTIME_TIMESTAMP=%s\n__MONOTONIC_TIMESTAMP=%s\n_BOOT_ID=0123456789abcdef0123456789abcdef\nSYSLOG_IDENTIFIER=%s\nMESSAGE=Failed password for root from %s port 22 ssh2\n\n' \
    "$(date +%s%6N)" "$entries" "$1" "$2" |
    timeout 10 "$remote" -o "$dir/journal/system.journal" - 2>/dev/null
}
starts=0
started_all() { test "$(grep -c '^started' "$dir/daemon.err" 2>/dev/null)" -ge "$starts"; }
start_daemon() {
  starts=$((starts + 1))
  "$daemon" --config "$dir/gatewardend.toml" 2>>"$dir/daemon.err" &
  pid=$!
  until_true 10 started_all || { echo "FAILED: the daemon did not start"; cat "$dir/daemon.err"; exit 1; }
}
banned() { grep -q "^$1-" "$dir/bans.db" 2>/dev/null; }
not_banned() { ! banned "$1"; }

entry sshd 192.0.2.1  # history
start_daemon
entry sshd 192.0.2.1
entry nginx 192.0.2.2  # another identifier
entry nginx 192.0.2.2
entry sshd 192.0.2.3
entry sshd 192.0.2.3
check "new entries are read as they come: banned at the limit" until_true 10 banned 192.0.2.3
check "an entry from before the start is history" not_banned 192.0.2.1
check "only the guard's identifier counts" not_banned 192.0.2.2
kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=
entry sshd 192.0.2.4  # while it is down
start_daemon
entry sshd 192.0.2.4
check "after SIGKILL it goes on after the saved cursor" until_true 10 banned 192.0.2.4
check "and counts nothing twice" not_banned 192.0.2.1
kill -TERM "$pid"
check "SIGTERM stops it cleanly" wait "$pid"
pid=
check "nothing but starts, stops and bans was reported" \
  test -z "$(grep -v -E '^(started|stopped|event=ban .* result=banned$)' "$dir/daemon.err")"
[ "$failed" -eq 0 ] || cat "$dir/daemon.err"
exit "$failed"
