#!/usr/bin/env bash
# Counts per small request, not times, so they hold on a busy machine:
#   bash bench/request_counts.sh [BUILD_DIR] [h1|h2]
# 1. with C1 clients (default one): system calls, by kind too, and context switches of the
#    router per request (perf stat over N1 requests);
# 2. under callgrind: instructions and malloc calls per request (N2 requests at 8 clients
#    after a warm-up; N2=0 skips it), with the top self-cost entries.
# Needs perf, valgrind, h2load (nghttp2-client). Ports: ROUTER_PORT (default 18194).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build/release}
PROTO=${2:-h1}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
PORT=${ROUTER_PORT:-18194}
N1=${N1:-5000}
C1=${C1:-1}
N2=${N2:-2000}
SLOTS=${SLOTS:-128}
ROUTER_CPUS=${ROUTER_CPUS:-0,1} ADAPTER_CPUS=${ADAPTER_CPUS:-0,1} LOAD_CPUS=${LOAD_CPUS:-0,1}
TOP=${TOP:-25}
W=$(mktemp -d -t ostrel-counts.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] && cp -r "$W" "$KEEP"; rm -rf "$W"
}
trap cleanup EXIT
head -c 100 /dev/zero | tr '\0' x >"$W/body"
load() {  # N CLIENTS (HTTP/2: over at most 8 connections)
  local shape=(--h1 -c "$2" -m 1)
  [ "$PROTO" = h2 ] && shape=(-c "$(($2 < 8 ? $2 : 8))" -m "$((($2 + 7) / 8))")
  taskset -c "$LOAD_CPUS" h2load "${shape[@]}" -n "$1" -d "$W/body" \
    "http://127.0.0.1:$PORT/execute" >"$W/load.out" 2>&1
  grep -q "$1 succeeded" "$W/load.out" || { cat "$W/load.out"; echo "load failed" >&2; exit 1; }
}
start() {  # ROUTER_PREFIX...: router (under the given wrapper), then the adapter
  rm -f "$W/ready"
  OSTREL_LOG=warn taskset -c "$ROUTER_CPUS" "$@" "$BUILD/src/ostrel_router" --host 127.0.0.1 \
    --port "$PORT" >"$W/router.log" 2>&1 &
  PIDS+=($!)
  ROUTER_PID=$!
  for _ in $(seq 600); do
    curl -s "http://127.0.0.1:$PORT/health" >/dev/null && break
    sleep 0.1
  done
  taskset -c "$ADAPTER_CPUS" "$BUILD/bench/ostrel_bench_adapter" --router "http://127.0.0.1:$PORT" \
    --slots "$SLOTS" --threads 2 --ready-file "$W/ready" >"$W/adapter.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 600); do [ -e "$W/ready" ] && return 0; sleep 0.1; done
  cat "$W/router.log" "$W/adapter.log"
  echo "router not ready" >&2
  exit 1
}
stop() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; PIDS=(); }

start
load 500 "$C1"
events=raw_syscalls:sys_enter,context-switches
for call in recvfrom sendmsg epoll_wait epoll_ctl futex; do events+=,syscalls:sys_enter_$call; done
perf stat -x, -e "$events" -p "$ROUTER_PID" -o "$W/stat" &
STAT=$!
sleep 0.2
load "$N1" "$C1"
kill -INT "$STAT"
wait "$STAT" 2>/dev/null
stop
awk -F, -v n="$N1" -v proto="$PROTO" -v clients="$C1" '
  /raw_syscalls:sys_enter/ { s = $1 } /context-switches/ { c = $1 }
  /syscalls:sys_enter_/ { name = $3; sub(/^syscalls:sys_enter_/, "", name); kinds = kinds sprintf("%s%s %.2f", kinds == "" ? "" : ", ", name, $1 / n) }
  END { printf "%s %s: %.1f system calls (%s), %.2f context switches per request\n",
               proto, clients == 1 ? "one client" : clients " clients", s / n, kinds, c / n }
' "$W/stat"

[ "$N2" -gt 0 ] || exit 0
start valgrind --tool=callgrind --callgrind-out-file="$W/cg.out"
load 200 8
callgrind_control -z "$ROUTER_PID" >/dev/null
load "$N2" 8
callgrind_control -d "$ROUTER_PID" >/dev/null
sleep 0.5
stop
OUT=$(ls "$W"/cg.out.* | head -1)
python3 "$ROOT/bench/callgrind_self.py" "$OUT" "$N2" "$TOP" | sed "1s/^/$PROTO callgrind: /"
