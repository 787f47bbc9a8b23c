#!/usr/bin/env bash
# gatewarden-login-server --help names every option that the server reads
# (as its source's parse() compares them), each with its default or the
# word that it is needed, and says how to log in: POST /login with the form
# fields user and password.  A mistake prints the short usage, on standard
# error, with status 2.
# Usage: login_server_help_test.sh <gatewarden-login-server> <its main.cpp>
set -uo pipefail
source "$(dirname "$0")/check.sh"
server=$1
source_file=$2

help=$(timeout 10 "$server" --help)
status=$?
check "--help exits with 0 (was $status)" test "$status" -eq 0
options=$(grep -o 'option == "--[a-z0-9-]*"' "$source_file" | sed 's/.*"\(--[a-z0-9-]*\)"/\1/' | sort -u)
check "the source's options were found" test "$(wc -w <<<"$options")" -ge 10
for option in $options; do
  [ "$option" = --help ] && continue
  line=$(grep -E "^  $option( |$)" <<<"$help")
  check "--help names $option" test -n "$line"
  # The default in parentheses, on the option's line or the one after it.
  described=$(grep -A1 -E "^  $option( |$)" <<<"$help" | tr '\n' ' ')
  check "with its default ($described)" grep -qE '\((needed|none|[^)]*[0-9a-z.:]+[^)]*)\)' <<<"$described"
done
check "--help says how to log in" grep -q 'POST /login and the form fields user and password' <<<"$help"
mistake=$(timeout 10 "$server" --port 2>&1 >/dev/null)
status=$?
check "a mistake exits with 2 (was $status)" test "$status" -eq 2
check "and shows the short usage after the mistake" \
  grep -q '^usage: gatewarden-login-server --password-file FILE \[--port N\]' <<<"$mistake"
exit "$failed"
