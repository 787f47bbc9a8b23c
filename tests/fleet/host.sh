#!/usr/bin/env bash
# One host of the fleet's end-to-end test; runs inside its own
# scripts/fw-sandbox (network and mount namespaces, real ufw of its own).
# Writes its process id to PID_FILE, waits for the test to move the
# interface IFACE into its network namespace, gives it ADDRESS/24, lets the
# login port in through ufw and becomes the login server.
# Usage: host.sh PID_FILE IFACE ADDRESS LOGIN_SERVER ARGS...
set -euo pipefail
pid_file=$1 iface=$2 address=$3
shift 3

echo $$ >"$pid_file.tmp"
mv "$pid_file.tmp" "$pid_file"
for _ in $(seq 100); do
  ip link show "$iface" >/dev/null 2>&1 && break
  sleep 0.05
done
ip addr add "$address/24" dev "$iface"
ip link set "$iface" up
# The deny rules that bans prepend stand before this one.
ufw allow 2222/tcp >/dev/null
exec "$@"
