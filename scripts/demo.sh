#!/usr/bin/env bash
# Runs a router and two nodes on loopback, each node supervising the stand-in Ostrel Server,
# shows a request that works and the router's health document, then stays up until Ctrl-C.
# Usage: scripts/demo.sh <build-dir>
set -euo pipefail

build=${1:?usage: scripts/demo.sh <build-dir>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
router_bin=$build/src/ostrel_router
node_bin=$build/src/ostrel_node
server_py=$here/examples/ostrel_server/ostrel_server.py
python=/usr/bin/python3
for f in "$router_bin" "$node_bin" "$server_py"; do
  [[ -e $f ]] || { echo "demo: missing $f (build first)" >&2; exit 1; }
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
pids=()

stop_all() {
  # Further signals (a second Ctrl-C, or the one forwarded by a wrapper) must not cut the
  # waits short: each node waits for its server before the groups are killed.
  trap '' INT TERM
  trap - EXIT
  echo
  echo "demo: stopping"
  # Nodes first: each stops its server and the server's descendants.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # Anything left in the groups (each started in a session of its own).
  for pid in "${pids[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  echo "demo: stopped; logs in $logs"
}
# A signal ends the script after the stop; the loop below would otherwise go on.
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# Free loopback ports, chosen by the kernel.
read -r router_port server_port_1 server_port_2 < <("$python" - <<'PY'
import socket
sockets = [socket.socket() for _ in range(3)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))
PY
)
endpoint=http://127.0.0.1:$router_port

setsid "$router_bin" --port "$router_port" >"$logs/router.log" 2>&1 &
pids+=($!)
i=0
for port in "$server_port_1" "$server_port_2"; do
  i=$((i + 1))
  setsid "$node_bin" --router-endpoint "$endpoint" --node-id "demo-node-$i" \
    --server-url "http://127.0.0.1:$port/" -- "$python" "$server_py" \
    >"$logs/node-$i.log" 2>&1 &
  pids+=($!)
done

echo "demo: router on $endpoint, nodes demo-node-1 and demo-node-2 (logs in $logs)"
health=""
for _ in $(seq 1 120); do
  health=$(curl -s "$endpoint/health" || true)
  if [[ $health == *'"status":"ok"'* ]]; then
    break
  fi
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "demo: a process ended early; see $logs" >&2; exit 1; }
  done
  sleep 0.5
done
if [[ $health != *'"status":"ok"'* ]]; then
  echo "demo: the router did not become healthy; see $logs" >&2
  exit 1
fi

command="curl -s -i -X POST --data 'hello ostrel' $endpoint/execute"
echo
echo "Try it:"
echo "  $command"
echo
eval "$command"
echo
echo
echo "GET $endpoint/health:"
echo "$health"
echo
echo "demo: running; press Ctrl-C to stop"
while true; do
  sleep 1 &
  wait $! || true
done
