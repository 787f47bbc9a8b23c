#!/usr/bin/env bash
# Inside scripts/fw-sandbox, as root: changes every file and rule that ufw
# keeps, so that run-in-sandbox.sh, which compares the host's state before
# and after, shows none of it reaching the host.  Each change is checked to
# have taken effect inside, so that an unchanged host means something.
set -uo pipefail
source "$(dirname "$0")/../check.sh"

quiet() { "$@" >/dev/null; }

check "ufw default allow incoming" quiet ufw default allow incoming
check "it is written to /etc/default/ufw" \
  grep -qx 'DEFAULT_INPUT_POLICY="ACCEPT"' /etc/default/ufw
check "ufw logging high" quiet ufw logging high
check "it is written to /etc/ufw/ufw.conf" grep -qx 'LOGLEVEL=high' /etc/ufw/ufw.conf
check "ufw allow 22/tcp" quiet ufw allow 22/tcp
check "ufw prepend deny from 192.0.2.60" quiet ufw prepend deny from 192.0.2.60 to any
check "ufw prepend deny from 2001:db8::60" quiet ufw prepend deny from 2001:db8::60 to any
check "the rules are in /etc/ufw/user.rules" grep -q 192.0.2.60 /etc/ufw/user.rules
check "and in ip6tables" grep -q 2001:db8::60 <(ip6tables -S ufw6-user-input)
check "ufw disable" quiet ufw disable
check "it is written to /etc/ufw/ufw.conf" grep -qx 'ENABLED=no' /etc/ufw/ufw.conf
check "ufw --force reset" quiet ufw --force reset
check "it leaves backups in /etc/ufw" compgen -G '/etc/ufw/user.rules.*' >/dev/null
check "ufw --force enable" quiet ufw --force enable
check "ufw is active" grep -q '^Status: active' <(ufw status)

# faketime names its semaphore and shared memory after its pid and removes
# them only when its program ends; killed, it leaves them in /dev/shm, where
# they would make a later faketime with that pid fail ("sem_open: File
# exists").  Here they stay in the sandbox's own /dev/shm, and go with it.
check "/dev/shm is the sandbox's own, empty at the start" \
  test "$(findmnt -n -o SOURCE /dev/shm | tail -n 1)" = gatewarden-fw-sandbox -a -z "$(ls -A /dev/shm)"
faketime -f '+0 x1' sleep 30 &
sped_up=$!
left_behind=/dev/shm/sem.faketime_sem_$sped_up
check "faketime makes its semaphore in it" until_true 10 test -e "$left_behind"
children=$(pgrep -P "$sped_up")
kill -KILL "$sped_up"
[ -z "$children" ] || kill $children 2>/dev/null
wait "$sped_up" 2>/dev/null
check "a faketime killed leaves it there" test -e "$left_behind"
check "and not in the host's /dev/shm" test ! -e "/proc/1/root$left_behind"
exit "$failed"
