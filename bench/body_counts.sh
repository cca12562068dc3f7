#!/usr/bin/env bash
# Counts per 1 MiB echoed request, for the router's body paths:
#   bash bench/body_counts.sh [BUILD_DIR] [h1|h2] [CLIENTS] [REQUESTS]
# System calls by kind, context switches and page faults of the router (perf stat), its
# user and system CPU time per request (noisy on a shared machine: compare counts), and its
# peak RSS growth over the run from a router that has echoed one body. h2 spreads the
# clients over at most 8 connections. Needs perf, h2load. Port: ROUTER_PORT (default 18196).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build/release}
PROTO=${2:-h1}
CLIENTS=${3:-64}
N=${4:-1000}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
PORT=${ROUTER_PORT:-18196}
ROUTER_CPUS=${ROUTER_CPUS:-0,1} ADAPTER_CPUS=${ADAPTER_CPUS:-0,1} LOAD_CPUS=${LOAD_CPUS:-0,1}
W=$(mktemp -d -t ostrel-body-counts.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
head -c 1048576 /dev/urandom >"$W/body"

OSTREL_LOG=warn taskset -c "$ROUTER_CPUS" "$BUILD/src/ostrel_router" --host 127.0.0.1 \
  --port "$PORT" >"$W/router.log" 2>&1 &
ROUTER_PID=$!
PIDS+=($!)
for _ in $(seq 100); do curl -s "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done
taskset -c "$ADAPTER_CPUS" "$BUILD/bench/ostrel_bench_adapter" --router "http://127.0.0.1:$PORT" \
  --slots 128 --threads 2 --ready-file "$W/ready" >"$W/adapter.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -e "$W/ready" ] && break; sleep 0.1; done
[ -e "$W/ready" ] || { cat "$W/router.log" "$W/adapter.log"; echo "router not ready" >&2; exit 1; }

opts=(--h1 -c "$CLIENTS")
if [ "$PROTO" = h2 ]; then
  conns=$((CLIENTS >= 8 ? 8 : CLIENTS))
  opts=(-c "$conns" -m $((CLIENTS / conns)) -H 'content-type: application/octet-stream')
fi
threads=$((CLIENTS >= 2 ? 2 : 1))
load() {  # REQUESTS
  taskset -c "$LOAD_CPUS" h2load "${opts[@]}" -t "$threads" -n "$1" -d "$W/body" \
    "http://127.0.0.1:$PORT/execute" >"$W/load.out" 2>&1
  grep -q "$1 succeeded" "$W/load.out" || { cat "$W/load.out"; echo "load failed" >&2; exit 1; }
}
cpu() { awk '{ sub(/^.*\) /, ""); print $12, $13 }' /proc/"$ROUTER_PID"/stat; }

h2=(); [ "$PROTO" = h2 ] && h2=(--http2-prior-knowledge)
curl -s "${h2[@]}" --data-binary @"$W/body" "http://127.0.0.1:$PORT/execute" | cmp -s - "$W/body" ||
  { echo "the first echo failed" >&2; exit 1; }
echo 5 >/proc/"$ROUTER_PID"/clear_refs
rss0=$(awk '/^VmRSS:/ { print $2 }' /proc/"$ROUTER_PID"/status)
read -r u0 s0 < <(cpu)
events=raw_syscalls:sys_enter,context-switches,page-faults
for call in recvfrom sendmsg epoll_wait epoll_ctl futex; do events+=,syscalls:sys_enter_$call; done
perf stat -x, -e "$events" -p "$ROUTER_PID" -o "$W/stat" &
STAT=$!
sleep 0.3
load "$N"
kill -INT "$STAT"
wait "$STAT" 2>/dev/null
read -r u1 s1 < <(cpu)
peak=$(awk '/^VmHWM:/ { print $2 }' /proc/"$ROUTER_PID"/status)
awk -F, -v n="$N" -v label="$PROTO, $CLIENTS clients" -v tick="$(getconf CLK_TCK)" \
  -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v growth=$((peak - rss0)) '
  $1 ~ /^[0-9]/ { name = $3; sub(/^(raw_)?syscalls:sys_enter_?/, "", name); if (name == "") name = "system calls"
                  out = out sprintf(", %s %.1f", name, $1 / n) }
  END { printf "%s: per request%s; user %.0f us, system %.0f us; peak RSS growth %d KiB\n",
               label, out, u * 1e6 / tick / n, s * 1e6 / tick / n, growth }
' "$W/stat"
