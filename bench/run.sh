#!/usr/bin/env bash
# Side-by-side benchmark: the router against direct, nginx and HAProxy, on loopback only.
#   bash bench/run.sh [BUILD_DIR]     (default build/release; `make bench` builds it first)
# Plugs the router and the bench adapter into the shared peers.sh, then (BENCH_SCALE=1)
# repeats the small-body HTTP/1.1 cell with BENCH_SCALE_SLOTS slots open against the
# router, and prints the goal ratios. Tables: $RESULTS/peers-latest.md, scale-latest.md and
# goals-latest.md.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build/release}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
PEERS=${OSTREL_PEERS_SH:-$ROOT/../shared/bench/peers.sh}
export RESULTS=${RESULTS:-${TMPDIR:-/tmp}/peers-results}   # where peers.sh writes by default
ROUTER_BIN=${ROUTER_BIN:-$BUILD/src/ostrel_router}
ADAPTER_BIN=${ADAPTER_BIN:-$BUILD/bench/ostrel_bench_adapter}
BENCH_IDLE_SLOTS=${BENCH_IDLE_SLOTS:-10000}
BENCH_SCALE=${BENCH_SCALE:-1}
BENCH_SCALE_SLOTS=${BENCH_SCALE_SLOTS:-10000}
# Like the peers' access_log off: no per-request log line.
BENCH_ROUTER_LOG=${BENCH_ROUTER_LOG:-warn}

[ -f "$PEERS" ] || { echo "peers.sh not found at $PEERS (set OSTREL_PEERS_SH)" >&2; exit 1; }
for bin in "$ROUTER_BIN" "$ADAPTER_BIN"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (make release)" >&2; exit 1; }
done

# What peers.sh runs, installed only when missing (kept out of the build's own list).
need=()
have() { command -v "$1" >/dev/null 2>&1; }
have nginx || need+=(nginx-light)
have haproxy || need+=(haproxy)
have wrk || need+=(wrk)
have h2load || need+=(nghttp2-client)
have gcc || need+=(gcc)
have python3 || need+=(python3)
have curl || need+=(curl)
have taskset || need+=(util-linux)
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" ||
    { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"; } ||
    exit 1
  # The packages start their services; the benchmark starts its own instances.
  for svc in nginx haproxy; do
    $SUDO systemctl stop "$svc" 2>/dev/null || $SUDO service "$svc" stop 2>/dev/null || true
  done
fi

export ROUTER_PORT=${ROUTER_PORT:-18094}
export ROUTER_CMD="env OSTREL_LOG=$BENCH_ROUTER_LOG '$ROUTER_BIN' --host 127.0.0.1 --port $ROUTER_PORT"
READY_FILE=$(mktemp -u -t ostrel-bench-ready.XXXXXX)
trap 'rm -f "$READY_FILE"' EXIT
export ROUTER_ADAPTER_CMD="'$ADAPTER_BIN' --threads 2 --ready-file '$READY_FILE'"
# Serving, and every slot open (the adapter creates the file then).
export ROUTER_READY_CMD="test -f '$READY_FILE' && curl -sf -o /dev/null --max-time 1 -d hi http://127.0.0.1:$ROUTER_PORT/execute"
# peers.sh passes the item count and the router's pid; the slot count is ours.
mkdir -p "$RESULTS"
IDLE_REPORT=$RESULTS/idle-slots-latest.txt
rm -f "$IDLE_REPORT"
export ROUTER_IDLE_CMD="'$ADAPTER_BIN' --idle --node-id bench-idle --slots $BENCH_IDLE_SLOTS --rss-pid \"\$2\" | tee '$IDLE_REPORT'"
# More repetitions and targets than the peers' defaults need a larger time budget.
export REPEAT=${REPEAT:-3}
export BUDGET=${BUDGET:-900}

bash "$PEERS" || exit $?
MAIN=$(ls -t "$RESULTS"/peers-2*Z.md 2>/dev/null | head -1)

if [ "$BENCH_SCALE" = 1 ]; then
  scale() {  # slots
    env TARGETS=direct PROTOS=h1 SIZES=100 CONCS=64 IDLE_N=0 BUDGET=120 \
      ROUTER_SLOTS="$1" bash "$PEERS" > /dev/null || return 1
    ls -t "$RESULTS"/peers-2*Z.md | head -1
  }
  small=$(scale "${ROUTER_SLOTS:-128}") && large=$(scale "$BENCH_SCALE_SLOTS") && {
    echo "# Router throughput by open slots (h1, 100 B, c=64)"
    echo
    echo "| slots | router req/s | ×direct | p50 µs | p99 µs | cpu% | be cpu% | source |"
    echo "|---|---|---|---|---|---|---|---|"
    for pair in "${ROUTER_SLOTS:-128}:$small" "$BENCH_SCALE_SLOTS:$large"; do
      grep '| router |' "${pair#*:}" | awk -F'|' -v n="${pair%%:*}" -v f="$(basename "${pair#*:}")" \
        '{ gsub(/ /, ""); printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", n, $6, $8, $9, $11, $13, $15, f }'
    done
  } > "$RESULTS/scale-latest.md" && { echo; cat "$RESULTS/scale-latest.md"; }
fi
[ -n "$MAIN" ] || exit 1
cp "$MAIN" "$RESULTS/peers-latest.md"
SCALE_MD=; [ "$BENCH_SCALE" = 1 ] && SCALE_MD=$RESULTS/scale-latest.md
bash "$ROOT/bench/goals.sh" "$MAIN" "$IDLE_REPORT" "$SCALE_MD" > "$RESULTS/goals-latest.md"
echo
cat "$RESULTS/goals-latest.md"
echo
echo "Tables: $MAIN, $RESULTS/scale-latest.md, $RESULTS/goals-latest.md"
