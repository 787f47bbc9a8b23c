#!/usr/bin/env bash
# CI runs as root on a machine that can make network namespaces, so there the
# real-firewall tests (label "firewall") must have run, not been skipped: a
# skip would hide a broken sandbox or a missing tool.  Nor may a unit test
# skip a case there (the sped-up clock, a PID namespace).  Reads the log of
# the test run that scripts/test has just made; outside CI it only reports.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${GATEWARDEN_BUILD_DIR:-build/test}
log=$build/Testing/Temporary/LastTest.log

# Listing the tests rewrites the log, so it is read first.
results=$(cat "$log" 2>/dev/null) || { echo "no test log at $log"; exit 1; }
tests=$(ctest --test-dir "$build" -N -L firewall | awk '/Test +#/ { print $3 }')
[ -n "$tests" ] || { echo "no firewall tests are configured in $build"; exit 1; }

# One line per firewall test that did not run against the real firewall.
not_run=$(awk -v wanted="$(echo $tests)" '
  BEGIN { n = split(wanted, names, " "); for (i = 1; i <= n; i++) seen[names[i]] = 0 }
  /^[0-9]+\/[0-9]+ Testing: / { test = $3; if (test in seen) seen[test] = 1 }
  /^SKIPPED: / && (test in seen) { reason[test] = substr($0, 10) }
  END {
    for (i = 1; i <= n; i++) {
      t = names[i]
      if (!seen[t]) print t ": did not run"
      else if (t in reason) print t ": skipped: " reason[t]
    }
  }' <<<"$results")

# The unit tests' skipped cases, as GoogleTest names them.
skipped_cases=$(grep -E '^\[  SKIPPED \] [A-Za-z]' <<<"$results" | sed 's/ ([0-9]* ms)$//' | sort -u || true)

problems=0
if [ -z "$not_run" ]; then
  echo "firewall tests: all $(wc -w <<<"$tests") ran against the real firewall"
else
  echo "firewall tests that did not run against the real firewall:"
  echo "$not_run"
  problems=1
fi
if [ -n "$skipped_cases" ]; then
  echo "unit test cases that were skipped:"
  echo "$skipped_cases"
  problems=1
fi
if [ "$problems" -eq 1 ] && [ "${CI:-}" = true ]; then
  echo "CI runs as root with every tool installed and must run them all"
  exit 1
fi
