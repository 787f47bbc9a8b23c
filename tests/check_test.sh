#!/usr/bin/env bash
# The shell tests' filter of sudo's host-name warning: it removes exactly that
# one warning and keeps every other line, so that a test that wants an empty
# standard error still fails on anything else.
set -uo pipefail
source "$(dirname "$0")/check.sh"

work=$(mktemp -d /tmp/gatewarden-check-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Each case: the standard error a test saw, then what must be left of it.
filtered() {
  printf '%b' "$1" >"$work/err"
  without_sudo_host_warning "$work/err"
}
warning='sudo: unable to resolve host web-7: Name or service not known'
check "the warning alone leaves nothing" test -z "$(filtered "$warning\n")"
check "the warning with another resolver text leaves nothing" \
  test -z "$(filtered 'sudo: unable to resolve host web-7.example: Temporary failure in name resolution\n')"
check "a refusal beside the warning stays" \
  test "$(filtered "$warning\nsudo: a password is required\n")" = "sudo: a password is required"
check "the library's message stays" \
  test "$(filtered "[ERROR] Cant pipe stream in execute command \n$warning\n")" = \
  "[ERROR] Cant pipe stream in execute command "
check "a line that only begins like the warning stays" \
  test "$(filtered "$warning: and more\n")" = "$warning: and more"
check "the warning within a longer line stays" \
  test "$(filtered "demo: $warning\n")" = "demo: $warning"
check "an empty file stays empty" test -z "$(filtered '')"

exit "$failed"
