# Sourced by the shell tests.  check <description> <command...> runs the
# command and prints "ok: <description>", or "FAILED: <description>" and sets
# failed to 1; a test ends with: exit "$failed".
failed=0
check() {
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}
