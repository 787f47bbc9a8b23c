#!/usr/bin/env bash
# Code hygiene: the sources are formatted (scripts/format --check) and
# tidy-clean (scripts/tidy), the README's usage example is, line for line,
# examples/consumer/main.cpp, which the packaging stage compiles and runs,
# and its excerpt of the login server is a part of that server's source.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/format --check
echo "ok: the sources are formatted"

bash scripts/tidy
echo "ok: clang-tidy finds nothing"

# The block is the first fenced one after the marker line.
block_after() {
  awk -v marker="$1" '
    $0 == marker { found = 1; next }
    found && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' README.md
}

marker='<!-- examples/consumer/main.cpp -->'
example=$(block_after "$marker")
if [ -z "$example" ]; then
  echo "FAILED: README.md has no code block after $marker"
  exit 1
fi
if ! diff -u examples/consumer/main.cpp - <<<"$example"; then
  echo "FAILED: README.md's usage example differs from examples/consumer/main.cpp"
  exit 1
fi
echo "ok: the README's usage example is examples/consumer/main.cpp"

marker='<!-- excerpt of examples/login-server/main.cpp -->'
excerpt=$(block_after "$marker")
if [ -z "$excerpt" ] || [[ "$(cat examples/login-server/main.cpp)" != *"$excerpt"* ]]; then
  echo "FAILED: README.md's excerpt after $marker is not a part of examples/login-server/main.cpp"
  exit 1
fi
echo "ok: the README's excerpt of the login server is a part of its source"
