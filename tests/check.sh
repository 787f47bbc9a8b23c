# Sourced by the shell tests.  check <description> <command...> runs the
# command and prints "ok: <description>", or "FAILED: <description>" and sets
# failed to 1; a test ends with: exit "$failed".
failed=0
check() {
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}

# needs_tools TOOL...: skips the test (exit 77), saying why, when one of the
# tools is not installed.
needs_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "SKIPPED: $tool is not installed (bash scripts/test installs it as root)"
      exit 77
    }
  done
}

# until_true <seconds> COMMAND...: runs the command every 20 ms until it
# succeeds (status 0) or the time is up (status 1).
until_true() {
  local tries=$(($1 * 50))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.02
  done
}

# without_sudo_host_warning <file> prints the file but for sudo's own warning
# that the host name does not resolve, which is no output of the program
# under test; any other line, from sudo or not, stays.
without_sudo_host_warning() {
  grep -v -E '^sudo: unable to resolve host [^ ]+: [^:]+$' "$1" || true
}
