#!/usr/bin/env bash
# The Debian packages install and purge as an administrator would see them:
# dpkg -i makes the group gatewarden and the host-wide ufw lock file, puts
# the sudo rule into /etc/sudoers.d (root's, mode 0440, as shipped, and
# visudo -c still passes), and installs gatewarden-ctl with its manual page;
# a rule that the administrator changed is kept by a later configure, and a
# rule that visudo refuses is never put in place; dpkg --purge takes the
# rule and what the package kept of it away again.
#
# Runs inside scripts/fw-sandbox, as root: /usr, /etc and /var are overlays
# on a tmpfs of the sandbox's mount namespace, so that dpkg's changes, its
# database's included, are gone with the sandbox and the host's packages,
# groups and sudo rules are never touched.
# Usage: install_purge_test.sh <libgatewarden-dev.deb> <gatewarden-ctl.deb>
set -uo pipefail
source "$(dirname "$0")/../check.sh"
core_deb=$(realpath "$1")
ctl_deb=$(realpath "$2")

# Never outside the sandbox: the test mounts over /usr, /etc and /var.
[ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
  [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] || {
  echo "FAILED: not inside the firewall sandbox"
  exit 1
}
needs_tools dpkg visudo sha256sum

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

install_output=$(timeout 120 dpkg -i "$core_deb" "$ctl_deb" 2>&1)
status=$?
check "dpkg -i installs both packages (status $status: $install_output)" test "$status" -eq 0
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
