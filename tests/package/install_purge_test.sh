#!/usr/bin/env bash
# The Debian packages install and purge as an administrator would see them:
# dpkg -i makes the group gatewarden and the host-wide ufw lock file, puts
# the sudo rule into /etc/sudoers.d (root's, mode 0440, as shipped, and
# visudo -c still passes), and installs gatewarden-ctl with its manual page;
# a rule that the administrator changed is kept by a later configure, and a
# rule that visudo refuses is never put in place; dpkg --purge takes the
# rule and what the package kept of it away again.  gatewardend's package
# makes the user gatewarden, enables its unit without starting it, and its
# configuration (a conffile) passes gatewardend --check as that user; a
# reinstall keeps the administrator's configuration and a disabled unit
# disabled; a remove stops and masks the unit and keeps the configuration
# and the state; a purge takes the configuration, the unit's links and the
# daemon's files in /var/lib/gatewarden away, and no other file there.
#
# Runs inside scripts/fw-sandbox, as root: /usr, /etc and /var are overlays
# on a tmpfs of the sandbox's mount namespace, so that dpkg's changes, its
# database's included, are gone with the sandbox and the host's packages,
# groups and sudo rules are never touched.
# Usage: install_purge_test.sh <libgatewarden-dev.deb> <gatewarden-ctl.deb>
#                               <gatewardend.deb>
set -uo pipefail
source "$(dirname "$0")/../check.sh"
core_deb=$(realpath "$1")
ctl_deb=$(realpath "$2")
daemon_deb=$(realpath "$3")

# Never outside the sandbox: the test mounts over /usr, /etc and /var.
[ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
  [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] || {
  echo "FAILED: not inside the firewall sandbox"
  exit 1
}
needs_tools dpkg visudo sha256sum deb-systemd-helper setpriv

scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch" || { echo "FAILED: cannot mount a tmpfs"; exit 1; }
for dir in usr etc var; do
  mkdir -p "$scratch/$dir.upper" "$scratch/$dir.work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir" ||
    { echo "FAILED: cannot lay an overlay over /$dir"; exit 1; }
done

rule=/etc/sudoers.d/gatewarden
shipped=/usr/share/gatewarden/sudoers.d/gatewarden
stamp=/var/lib/gatewarden/sudoers.sha256
postinst=/var/lib/dpkg/info/libgatewarden-dev.postinst
rm -f "$rule"  # a rule of the host's own stays the host's

install_output=$(timeout 120 dpkg -i "$core_deb" "$ctl_deb" "$daemon_deb" 2>&1)
status=$?
check "dpkg -i installs the three packages (status $status: $install_output)" test "$status" -eq 0
if command -v systemd-sysusers >/dev/null; then
  group_made() { getent group gatewarden >/dev/null; }
  check "the group gatewarden is made" group_made
fi
check "the sudo rule is in place" test -f "$rule"
check "root's, mode 0440" test "$(stat -c '%U:%G %a' "$rule")" = "root:root 440"
check "as the package ships it" cmp -s "$rule" "$shipped"
check "and sudo still reads its whole configuration" visudo -cq
check "no candidate is left beside it" test ! -e "$rule.dpkg-new"
if command -v systemd-tmpfiles >/dev/null; then
  check "the host-wide ufw lock file is made, root's, group gatewarden, mode 0640" \
    test "$(stat -c '%U:%G %a' /run/lock/gatewarden.lock 2>&1)" = "root:gatewarden 640"
fi
check "gatewarden-ctl is installed" test "$(gatewarden-ctl --version)" = "gatewarden-ctl $(dpkg-deb -f "$ctl_deb" Version)"
check "with its manual page" test -f /usr/share/man/man1/gatewarden-ctl.1.gz

# gatewardend, installed beside the library's package.
config=/etc/gatewarden/gatewardend.toml
wants=/etc/systemd/system/multi-user.target.wants/gatewardend.service
mask=/etc/systemd/system/gatewardend.service
state=/var/lib/gatewarden
check "gatewardend is installed to /usr/sbin" test -x /usr/sbin/gatewardend
check "with its manual page and unit" \
  test -f /usr/share/man/man8/gatewardend.8.gz -a -f /lib/systemd/system/gatewardend.service
check "its configuration is a conffile" \
  grep -q "^ $config [0-9a-f]\{32\}\$" <(dpkg-query -W -f='${Conffiles}\n' gatewardend)
if command -v systemd-sysusers >/dev/null; then
  check "the user gatewarden is made, in the group gatewarden" \
    test "$(id -gn gatewarden 2>&1)" = gatewarden
  # As the unit's ExecStartPre runs it: as the user gatewarden.
  check_output=$(timeout 30 setpriv --reuid gatewarden --regid gatewarden --init-groups \
    gatewardend --check 2>&1)
  status=$?
  check "gatewardend --check accepts the shipped configuration as gatewarden (status $status: $check_output)" \
    test "$status" -eq 0
  check "which guards sshd from the journal" \
    grep -qxF "journal = { _SYSTEMD_UNIT = ['ssh.service'] }" <<<"$check_output"
fi
check "the unit is enabled" test "$(readlink "$wants")" = /lib/systemd/system/gatewardend.service

# A reinstall keeps the administrator's configuration, and a unit that the
# administrator disabled stays disabled.
printf '\n[[guard]]\nname = "mine"\nfile = "/var/log/mine.log"\npatterns = ["bad login from (?P<address>[0-9.]+)$"]\n' \
  >>"$config"
changed=$(sha256sum <"$config")
# What systemctl disable does, which needs a running systemd.
rm -f "$wants"
output=$(timeout 120 dpkg -i "$daemon_deb" 2>&1)
status=$?
check "gatewardend's package reinstalls (status $status: $output)" test "$status" -eq 0
check "the administrator's configuration stays" test "$(sha256sum <"$config")" = "$changed"
check "and is the one in force" grep -qxF "name = 'mine'" <(timeout 30 gatewardend --check)
check "the disabled unit stays disabled" test ! -e "$wants" -a ! -L "$wants"
ln -s /lib/systemd/system/gatewardend.service "$wants"

# The daemon's files as it leaves them, and one of another program.
for file in bans.db bans.db.state bans.db.state.new bans.db.history bans.db.tmp.42.0; do
  echo "192.0.2.7-1" >"$state/$file"
done
echo "kept" >"$state/another-program.db"
output=$(timeout 120 dpkg --remove gatewardend 2>&1)
status=$?
check "gatewardend's package is removed (status $status: $output)" test "$status" -eq 0
check "its program is gone" test ! -e /usr/sbin/gatewardend
check "its configuration and state stay" test -f "$config" -a -f "$state/bans.db.state"
check "its unit is masked" test "$(readlink "$mask")" = /dev/null
output=$(timeout 120 dpkg --purge gatewardend 2>&1)
status=$?
check "gatewardend's package is purged (status $status: $output)" test "$status" -eq 0
check "its configuration is gone" test ! -e "$config" -a ! -e /etc/gatewarden
check "its unit is neither enabled nor masked" \
  test ! -e "$wants" -a ! -L "$wants" -a ! -e "$mask" -a ! -L "$mask"
left=$(cd "$state" && ls -A)
check "the daemon's files are gone from $state, another's stays (left: $left)" \
  test "$left" = "$(printf 'another-program.db\nsudoers.sha256')"
rm -f "$state/another-program.db"

# An administrator's change of the rule stays through a later configure.
echo "# the administrator's" >>"$rule"
changed=$(sha256sum <"$rule")
output=$(timeout 60 "$postinst" configure 2>&1)
check "a changed rule is kept by a configure ($output)" test "$(sha256sum <"$rule")" = "$changed"
check "which says so" grep -q "was changed here and is kept" <<<"$output"

# A rule that visudo does not accept (as an old sudo would not) is never
# put in place, and sudo keeps working.
rm -f "$rule" "$stamp"
cp "$shipped" "$scratch/rule"
echo "this is no sudoers line" >>"$shipped"
output=$(timeout 60 "$postinst" configure 2>&1)
status=$?
check "a rule that visudo refuses does not fail the configure (status $status)" test "$status" -eq 0
check "is not put in place" test ! -e "$rule" -a ! -e "$rule.dpkg-new"
check "and says why ($output)" grep -q "visudo does not accept" <<<"$output"
check "sudo still reads its configuration" visudo -cq
cp "$scratch/rule" "$shipped"
output=$(timeout 60 "$postinst" configure 2>&1)
check "the good rule goes in place again ($output)" cmp -s "$rule" "$shipped"

purge_output=$(timeout 120 dpkg --purge gatewarden-ctl libgatewarden-dev 2>&1)
status=$?
check "dpkg --purge removes both (status $status: $purge_output)" test "$status" -eq 0
check "the sudo rule is gone" test ! -e "$rule"
check "and what the package kept of it" test ! -e /var/lib/gatewarden
check "the packages' files are gone" test ! -e "$shipped" -a ! -e /usr/bin/gatewarden-ctl
check "sudo still reads its configuration" visudo -cq
exit "$failed"
