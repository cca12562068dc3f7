#!/usr/bin/env bash
# Bytes memcpy'd/memmoved and allocation calls inside the router per echoed request, for an
# HTTP/1.1 and an HTTP/2 client (h2load, one connection), through copy_count.cpp preloaded.
#   bash bench/body_copies.sh [BUILD_DIR] [SIZE_BYTES] [REQUESTS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
SIZE=${2:-1048576}
N=${3:-50}
PORT=${PORT:-18190}
ROUTER_CPUS=${ROUTER_CPUS:-2-3}
OTHER_CPUS=${OTHER_CPUS:-4-7}
W=$(mktemp -d)
trap 'kill $ROUTER $ADAPTER 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$W"' EXIT

g++ -O2 -shared -fPIC -o "$W/copy_count.so" "$ROOT/bench/copy_count.cpp" -ldl
head -c "$SIZE" /dev/urandom > "$W/body"

taskset -c "$ROUTER_CPUS" env OSTREL_LOG=warn LD_PRELOAD="$W/copy_count.so" \
  "$BUILD/src/ostrel_router" --host 127.0.0.1 --port "$PORT" 2> "$W/router.err" &
ROUTER=$!
sleep 0.5
taskset -c "$OTHER_CPUS" "$BUILD/bench/ostrel_bench_adapter" --router "http://127.0.0.1:$PORT" \
  --slots 8 --threads 2 --ready-file "$W/ready" 2> "$W/adapter.err" &
ADAPTER=$!
for _ in $(seq 200); do [ -f "$W/ready" ] && break; sleep 0.1; done
[ -f "$W/ready" ] || { cat "$W"/*.err >&2; exit 1; }

URL=http://127.0.0.1:$PORT/execute
counted() {  # LABEL h2load-options...: N requests after a warm-up, counters read around them
  local label=$1; shift
  taskset -c "$OTHER_CPUS" h2load -n 20 -c 1 "$@" -d "$W/body" "$URL" > /dev/null
  kill -USR2 "$ROUTER"; sleep 0.2
  taskset -c "$OTHER_CPUS" h2load -n "$N" -c 1 "$@" -d "$W/body" "$URL" > "$W/load.out"
  sleep 0.2; kill -USR1 "$ROUTER"; sleep 0.2
  grep -q "succeeded, 0 failed" <(grep "requests:" "$W/load.out") ||
    { cat "$W/load.out" >&2; exit 1; }
  tail -1 "$W/router.err" | awk -v label="$label" -v n="$N" -v size="$SIZE" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s: per request %.2f MB copied (%.2f MB in copies >= 4 KiB: %.2f x the %d body bytes both ways), %.1f allocations, %.2f MB allocated\n",
      label, v["copied"] / n / 1e6, v["copied_large"] / n / 1e6,
      v["copied_large"] / n / (2 * size), size, v["allocations"] / n, v["allocated"] / n / 1e6
  }'
}
counted "HTTP/1.1" --h1
counted "HTTP/2" -H 'content-type: application/octet-stream'
