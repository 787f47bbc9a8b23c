#!/usr/bin/env bash
# stop_children of client-namespaces.sh stops what the test started and
# nothing else: the firewall sandboxes share the host's PIDs, so the PID of a
# child that has ended may belong to another test's server by the time the
# test stops its children.  Runs as root in a PID namespace of its own, where
# the PID of an ended child can be handed on at will (ns_last_pid).
set -uo pipefail
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root for a PID namespace"; exit 77; }
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    { echo "SKIPPED: cannot make a PID namespace here"; exit 77; }
  # Not PID 1 itself: orphans go to PID 1, which must not be this shell.
  exec timeout 15 unshare --pid --fork --mount-proc bash -c '"$0" --inside; exit $?' "$0"
fi
source "$(dirname "$0")/client-namespaces.sh"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

sleep 30 &
running=$!
sleep 0 &
ended=$!
wait "$ended"
# The stranger gets the ended child's PID; a shell that is gone starts it,
# so it is no child of this one.  How many PIDs that shell takes before it
# is the shell's business, so each count is tried.
stranger=
for before in 1 2 3 4; do
  echo $((ended - before)) >/proc/sys/kernel/ns_last_pid
  (sleep 30 >/dev/null 2>&1 & echo $! >"$work/stranger")
  stranger=$(<"$work/stranger")
  [ "$stranger" = "$ended" ] && break
  kill "$stranger"
done
check "the stranger has the ended child's PID ($stranger, $ended)" test "$stranger" = "$ended"

# Runs, or sleeps: neither gone nor a zombie that nobody has reaped yet.
runs() { grep -Eq '^State:[[:space:]]+[RSD]' "/proc/$1/status" 2>/dev/null; }
stop_children "$running" "$ended"
check "the running child is stopped" test ! -e "/proc/$running/status"
check "the stranger with the ended child's PID runs on" runs "$stranger"
kill "$stranger" 2>/dev/null
exit "$failed"
