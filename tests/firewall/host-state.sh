#!/usr/bin/env bash
# Prints what the firewall sandbox must never change on the host: the host's
# netfilter rules (listed, never altered), a hash of every file of ufw's
# configuration, of the user and sudo databases and of /etc/hosts, and any
# mount over them.
# Two runs of it around a sandboxed test must print the same.
set -uo pipefail

# iptables-save shows which tables exist, which iptables -S does not; the
# packet counters change with the host's traffic and are left out.
for tool in iptables ip6tables; do
  echo "== $tool -S"
  "$tool" -S 2>&1
  echo "== $tool-save"
  "$tool-save" 2>&1 | sed -e '/^#/d' -e 's/ \[[0-9]*:[0-9]*\]$//'
done

# The host's nftables tables, the library's own above all; counters and
# set elements' remaining times change by themselves and are left out.
if command -v nft >/dev/null; then
  echo "== nft list ruleset"
  nft list ruleset 2>&1 | sed -E -e 's/counter packets [0-9]+ bytes [0-9]+/counter/g' \
    -e 's/ expires [0-9hmsd]+//g'
fi

echo "== files"
find /etc/ufw /etc/default/ufw /lib/ufw/ /etc/passwd /etc/group /etc/shadow \
     /etc/gshadow /etc/sudoers /etc/sudoers.d /etc/hosts /run/sudo /var/lib/sudo \
     -xdev \( -type f -o -type l \) -print0 2>/dev/null |
  sort -z | xargs -0 -r sha256sum 2>&1
find /etc/ufw /run/sudo /var/lib/sudo /run/mount /run/ufw.lock /run/xtables.lock \
     -xdev -print 2>/dev/null | sort

echo "== mounts"
awk '{ print $5 }' /proc/self/mountinfo |
  grep -E '^(/etc/(ufw|default/ufw|passwd|group|shadow|sudoers\.d|hosts)|/(usr/)?lib/ufw|/run/sudo|/var/lib/sudo)(/|$)' || true
