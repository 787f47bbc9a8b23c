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
exit "$failed"
