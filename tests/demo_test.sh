#!/usr/bin/env bash
# Runs the demonstration program against the stand-in firewall on a clock
# sixty times faster than the real one: about 3.5 s for its 202 seconds.
# Usage: demo_test.sh <gatewarden-demo> <fake-sudo>
set -uo pipefail
source "$(dirname "$0")/check.sh"
demo=$1
fake_sudo=$2

command -v faketime >/dev/null || { echo "faketime is not installed"; exit 77; }

work=$(mktemp -d /tmp/gatewarden-demo-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
ln -s "$fake_sudo" "$work/sudo"
printf 'Rule added\n' >"$work/reply.prepend"
printf 'Rule deleted\n' >"$work/reply.delete"


cd "$work"
printf '192.0.2.1-1766371200\n192.0.2.2-soon\n' >gatewarden.db
# Each run is bounded, so that a hang fails here and says so.
GATEWARDEN_FAKE_DIR=$work PATH="$work:$PATH" timeout -k 5 10 "$demo" >out 2>err
status=$?
check "a malformed ban file ends the run with status 1 (was $status)" test "$status" -eq 1
check "and with the error's message, which names the file and the line" test "$(cat err)" = \
  "ban file \"gatewarden.db\", line 2: no start time after the first '-': \"192.0.2.2-soon\""
check "before anything is printed or run" test ! -s out -a ! -e record
rm -f gatewarden.db out err

GATEWARDEN_FAKE_DIR=$work PATH="$work:$PATH" \
  timeout -k 5 15 faketime -f '+0 x60' "$demo" >"$work/out" 2>"$work/err" &
demo_pid=$!

# Banned about 90 seconds into the run, and lifted a while later: on a busy
# machine the run may lag the clock, so the ban is waited for (a step of the
# poll is about a second of the run).
check "the ban file lists 192.168.2.75 while it is banned" \
  until_true 10 grep -Eqs '^192\.168\.2\.75-[0-9]+$' gatewarden.db
check "the ban file lists nothing else" test "$(wc -l <gatewarden.db)" -eq 1

wait "$demo_pid"
status=$?
check "exit status 0 (was $status)" test "$status" -eq 0
check "output is 0 then 1" test "$(cat out)" = $'0\n1'
check "standard error names the ban file, and nothing else" \
  test "$(cat err)" = "gatewarden-demo: ban file $work/gatewarden.db"
check "the ban file is empty at the end" test -f gatewarden.db -a ! -s gatewarden.db
check "the firewall saw the insert, the helper's start and its closing of connections, the delete" \
  test "$(cat record)" = $'-n ufw prepend deny from 192.168.2.75 to any\n-n '"$GATEWARDEN_FIREWALL_HELPER"$'\n-n ss -t -K dst 192.168.2.75\n-n ufw delete deny from 192.168.2.75 to any'
exit "$failed"
