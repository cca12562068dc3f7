#!/usr/bin/env bash
# The router side by side with a direct backend, nginx and HAProxy, on loopback, in one run:
#   bash bench/run.sh [BUILD_DIR]      (default build/release; `make bench` builds it first)
#   QUICK=1 bash bench/run.sh          (short cells, one repetition: checks that all works)
# Every target serves the same load on the same pinned cores:
#   direct   load generator -> echo backend (ostrel_bench_echo)
#   nginx    -> nginx proxy_pass, upstream keep-alive, no buffering -> echo backend
#   haproxy  -> HAProxy, http-reuse always -> echo backend
#   router   -> ostrel_router -> data slots of ostrel_bench_adapter (an echoing node)
# Per cell: req/s, p50/p99, errors, the proxy's CPU (utime+stime of all its processes, from
# /proc) and peak RSS, medians of REPEAT runs with the targets interleaved. Then memory per
# idle item on fresh proxies, throughput with many open slots, and the goal ratios
# (bench/goals.sh). bench/README.md describes the method and the knobs.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HERE=$ROOT/bench
BUILD=${1:-build/release}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
START=$SECONDS

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  : "${DUR:=1}" "${WARM:=0}" "${REPEAT:=1}" "${IDLE_N:=1000}" "${IDLE_SLOTS:=1000}" \
    "${SCALE_SLOTS:=1000}"
fi
DUR=${DUR:-3}
WARM=${WARM:-1}
REPEAT=${REPEAT:-3}
SIZES=${SIZES:-"100 1048576"}
CONCS=${CONCS:-"1 64"}
PROTOS=${PROTOS:-"h1 h2"}
TARGETS=${TARGETS:-"direct nginx haproxy router"}
IDLE_N=${IDLE_N:-8000}
IDLE_SLOTS=${IDLE_SLOTS:-10000}
SCALE_SLOTS=${SCALE_SLOTS:-10000}
ROUTER_SLOTS=${ROUTER_SLOTS:-128}
ROUTER_LOG=${ROUTER_LOG:-warn}
H2_CONNS=${H2_CONNS:-8}
BUDGET=${BUDGET:-900}
RESULTS=${RESULTS:-${TMPDIR:-/tmp}/ostrel-bench}
ROUTER_BIN=${ROUTER_BIN:-$BUILD/src/ostrel_router}
ADAPTER_BIN=${ADAPTER_BIN:-$BUILD/bench/ostrel_bench_adapter}
ECHO_BIN=${ECHO_BIN:-$BUILD/bench/ostrel_bench_echo}

BE_PORT=18080 BE_H2_PORT=18081 NG_H1=18090 NG_H2=18091 HA_H1=18092 HA_H2=18093
ROUTER_PORT=${ROUTER_PORT:-18094}

log() { printf '[%3ds] %s\n' $((SECONDS - START)) "$*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

for bin in "$ROUTER_BIN" "$ADAPTER_BIN" "$ECHO_BIN"; do
  [ -x "$bin" ] || die "missing $bin: build first (make bench builds it)"
done

# ---- tools, installed from Debian only when missing -----------------------------------
need=()
have() { command -v "$1" >/dev/null 2>&1; }
have nginx || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
have haproxy || [ -x /usr/sbin/haproxy ] || need+=(haproxy)
have wrk || need+=(wrk)
have h2load || need+=(nghttp2-client)
have python3 || need+=(python3)
have curl || need+=(curl)
have taskset || need+=(util-linux)
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  log "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null ||
    { $SUDO apt-get update -q >/dev/null && \
      $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null; } ||
    die "could not install ${need[*]}"
  # The packages may start their own services; the benchmark runs its own instances.
  for svc in nginx haproxy; do
    $SUDO systemctl stop "$svc" 2>/dev/null || $SUDO service "$svc" stop 2>/dev/null || true
  done
fi
PATH=$PATH:/usr/sbin

# ---- core layout, from the CPUs this process may use ----------------------------------
expand_cpus() {  # "0,2-5" -> "0 2 3 4 5"
  local part i out=()
  local -a parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((i = ${part%-*}; i <= ${part#*-}; i++)); do out+=("$i"); done
    else out+=("$part"); fi
  done
  echo "${out[@]}"
}
join_cpus() { local IFS=,; echo "$*"; }
read -ra CPUS <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)")"
NCPU=${#CPUS[@]}
# The proxy gets two cores whenever there are six: the goals compare on two.
if [ "$NCPU" -ge 8 ]; then
  : "${BE_CPUS:=$(join_cpus "${CPUS[@]:0:2}")}" "${PX_CPUS:=$(join_cpus "${CPUS[@]:2:2}")}"
  : "${LG_CPUS:=$(join_cpus "${CPUS[@]:4}")}" "${BE_THREADS:=2}" "${PX_THREADS:=2}"
  LG_THREADS=${LG_THREADS:-$((NCPU - 4 > 4 ? 4 : NCPU - 4))}
elif [ "$NCPU" -ge 6 ]; then
  # Too few to split: small bodies need the load generator's cores, large the backend's.
  REST=$(join_cpus "${CPUS[@]:2}")
  : "${PX_CPUS:=$(join_cpus "${CPUS[@]:0:2}")}" "${BE_CPUS:=$REST}" "${LG_CPUS:=$REST}"
  : "${BE_THREADS:=2}" "${PX_THREADS:=2}" "${LG_THREADS:=4}"
elif [ "$NCPU" -ge 4 ]; then
  : "${BE_CPUS:=${CPUS[0]}}" "${PX_CPUS:=${CPUS[1]}}" "${LG_CPUS:=$(join_cpus "${CPUS[@]:2}")}"
  : "${BE_THREADS:=1}" "${PX_THREADS:=1}" "${LG_THREADS:=2}"
else
  ALL=$(join_cpus "${CPUS[@]}")
  : "${BE_CPUS:=$ALL}" "${PX_CPUS:=$ALL}" "${LG_CPUS:=$ALL}"
  : "${BE_THREADS:=1}" "${PX_THREADS:=1}" "${LG_THREADS:=1}"
fi
# The script's own sampling runs beside the load generator, away from the proxy.
taskset -pc "$LG_CPUS" $$ >/dev/null

ulimit -n "$(ulimit -Hn)" 2>/dev/null
NOFILE=$(ulimit -n)
W=$(mktemp -d -t ostrel-bench.XXXXXX)
mkdir -p "$W/tmp" "$RESULTS"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- /proc readings ------------------------------------------------------------------
descendants() {  # PID and every process below it
  local c
  echo "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}
cpu_ticks() {  # utime + stime in clock ticks, summed over the PIDs (all their threads)
  local p
  for p in "$@"; do cat /proc/"$p"/stat 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}
rss_kib() {  # FIELD (VmRSS, VmHWM) PIDS...: summed
  local field=$1 p; shift
  for p in "$@"; do cat /proc/"$p"/status 2>/dev/null; done |
    awk -v f="$field:" '$1 == f { t += $2 } END { print t + 0 }'
}
# The kernel keeps each process's peak RSS; this starts it again from the current RSS.
reset_peak_rss() {
  local p
  for p in "$@"; do echo 5 2>/dev/null > /proc/"$p"/clear_refs; done
}
TICK_HZ=$(getconf CLK_TCK)

# ---- the targets ---------------------------------------------------------------------
declare -A URL_H1 URL_H2 PX_PID
URL_H1=([direct]=http://127.0.0.1:$BE_PORT/execute [nginx]=http://127.0.0.1:$NG_H1/execute
        [haproxy]=http://127.0.0.1:$HA_H1/execute [router]=http://127.0.0.1:$ROUTER_PORT/execute)
URL_H2=([direct]=http://127.0.0.1:$BE_H2_PORT/execute [nginx]=http://127.0.0.1:$NG_H2/execute
        [haproxy]=http://127.0.0.1:$HA_H2/execute [router]=http://127.0.0.1:$ROUTER_PORT/execute)

nginx_config() {  # NAME WORKERS SERVER_BLOCK...
  local name=$1 workers=$2; shift 2
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
worker_processes $workers;
worker_rlimit_nofile $NOFILE;
pid $W/$name.pid;
error_log $W/$name.err warn;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_max_body_size 64m;
  client_body_buffer_size 2m;
EOF
  local kind
  for kind in client_body proxy fastcgi uwsgi scgi; do
    echo "  ${kind}_temp_path $W/tmp/$name-$kind;"
  done
  printf '%s\n}\n' "$*"
}
# The h2 direct row: nginx answering h2c itself, the cost of HTTP/2 termination alone.
nginx_config be-nginx "$BE_THREADS" "
  server {
    listen 127.0.0.1:$BE_H2_PORT http2 backlog=4096 reuseport;
    location / { return 200 \"ok\n\"; }
  }" > "$W/be-nginx.conf"
# Streaming like the router: request and response buffering off.
nginx_config px-nginx "$PX_THREADS" "
  upstream echo_backend {
    server 127.0.0.1:$BE_PORT;
    keepalive 512;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
  }
  server {
    listen 127.0.0.1:$NG_H1 backlog=4096 reuseport;
    listen 127.0.0.1:$NG_H2 http2 backlog=4096 reuseport;
    location / {
      proxy_pass http://echo_backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 32 64k;
      proxy_busy_buffers_size 128k;
    }
  }" > "$W/px-nginx.conf"
HA_MAXCONN=$(((NOFILE - 2000) / 2))  # about two descriptors per proxied connection
cat > "$W/haproxy.cfg" <<EOF
global
  nbthread $PX_THREADS
  maxconn $HA_MAXCONN
  maxpipes 400
defaults
  mode http
  maxconn $HA_MAXCONN
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-keep-alive 120s
  http-reuse always
frontend fe
  bind 127.0.0.1:$HA_H1 backlog 4096
  bind 127.0.0.1:$HA_H2 proto h2 backlog 4096
  default_backend be
backend be
  server echo 127.0.0.1:$BE_PORT
EOF

spawn() {  # CPUS LOGFILE COMMAND...: start pinned in the background; sets SPAWNED
  local cpus=$1 logfile=$2; shift 2
  taskset -c "$cpus" "$@" >> "$logfile" 2>&1 &
  SPAWNED=$!; PIDS+=("$SPAWNED")
}
stop_pid() {  # TERM, then KILL after 5 s
  local i
  [ -n "${1:-}" ] || return 0
  kill "$1" 2>/dev/null
  for i in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
answers() {  # URL [curl options]: a 2xx answer to a small POST
  local url=$1; shift
  curl -sf -o /dev/null --max-time 1 -d hi "$@" "$url"
}
wait_until() {  # TRIES COMMAND...: polls every 0.1 s
  local tries=$1 i; shift
  for i in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
show_logs() {
  local f
  for f in "$W"/*.log "$W"/*.err; do [ -s "$f" ] && { echo "== $f"; tail -20 "$f"; } >&2; done
}
router_ready() { [ -f "$W/ready" ] && answers "${URL_H1[router]}"; }

ADAPTER_PID=
start_target() {  # TARGET [SLOTS]: fresh instance, waits until it serves
  local t=$1 slots=${2:-$ROUTER_SLOTS}
  case $t in
    direct) return 0 ;;
    nginx)
      spawn "$PX_CPUS" "$W/nginx.log" nginx -p "$W" -e "$W/px-nginx.err" -c "$W/px-nginx.conf" \
        -g 'daemon off;'
      PX_PID[nginx]=$SPAWNED ;;
    haproxy)
      spawn "$PX_CPUS" "$W/haproxy.log" haproxy -db -f "$W/haproxy.cfg"
      PX_PID[haproxy]=$SPAWNED ;;
    router)
      rm -f "$W/ready"
      spawn "$PX_CPUS" "$W/router.log" env OSTREL_LOG="$ROUTER_LOG" "$ROUTER_BIN" \
        --host 127.0.0.1 --port "$ROUTER_PORT"
      PX_PID[router]=$SPAWNED
      spawn "$BE_CPUS" "$W/adapter.log" "$ADAPTER_BIN" --router "http://127.0.0.1:$ROUTER_PORT" \
        --slots "$slots" --threads "$BE_THREADS" --ready-file "$W/ready"
      ADAPTER_PID=$SPAWNED
      wait_until 600 router_ready && return 0
      show_logs; die "router not serving with $slots slots" ;;
    *) die "unknown target $t" ;;
  esac
  wait_until 100 answers "${URL_H1[$t]}" || { show_logs; die "$t not answering"; }
}
stop_target() {
  case $1 in
    direct) ;;
    router) stop_pid "${PX_PID[router]}"; stop_pid "$ADAPTER_PID"; ADAPTER_PID= ;;
    *) stop_pid "${PX_PID[$1]}" ;;
  esac
}

spawn "$BE_CPUS" "$W/echo.log" "$ECHO_BIN" "$BE_PORT" "$BE_THREADS"
BE_PID=$SPAWNED
spawn "$BE_CPUS" "$W/be-nginx.log" nginx -p "$W" -e "$W/be-nginx.err" -c "$W/be-nginx.conf" \
  -g 'daemon off;'
BE_NGINX_PID=$SPAWNED
PX_PID[direct]=$BE_PID
wait_until 100 answers "${URL_H1[direct]}" || { show_logs; die "echo backend not answering"; }
wait_until 100 answers "${URL_H2[direct]}" --http2-prior-knowledge ||
  { show_logs; die "nginx h2c reference not answering"; }
for s in $SIZES 1048576; do
  [ -f "$W/body-$s" ] || head -c "$s" /dev/urandom > "$W/body-$s"
done
log "layout: backend cpus $BE_CPUS ($BE_THREADS threads), proxy cpus $PX_CPUS" \
  "($PX_THREADS), load generator cpus $LG_CPUS ($LG_THREADS), open-file limit $NOFILE"
STAMP=$(date -u +%Y%m%dT%H%M%SZ)
OUT=$RESULTS/bench-$STAMP

# ---- memory per idle item, each on a fresh proxy, before any load ----------------------
IDLE_TSV=$OUT-idle.tsv
printf 'target\tmode\titems\trss_before_kib\trss_after_kib\tkib_per_item\tcpu_pct\n' > "$IDLE_TSV"
idle_ports() {  # TARGET MODE -> port
  case $1 in
    nginx) [ "$2" = h1 ] && echo $NG_H1 || echo $NG_H2 ;;
    haproxy) [ "$2" = h1 ] && echo $HA_H1 || echo $HA_H2 ;;
    router) echo "$ROUTER_PORT" ;;
  esac
}
if [ "$IDLE_N" -gt 0 ]; then
  for t in $TARGETS; do
    [ "$t" = direct ] && continue
    for mode in h1 h2 h2s; do
      start_target "$t"
      line=$(timeout 90 python3 "$HERE/idle_items.py" --port "$(idle_ports "$t" $mode)" \
        --mode $mode --n "$IDLE_N" --pids "$(descendants "${PX_PID[$t]}" | xargs)" | tail -1)
      read -r _ items before after per _ <<<"$line"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t-\n' "$t" $mode "${items:-NA}" "${before:-NA}" \
        "${after:-NA}" "${per:-NA}" >> "$IDLE_TSV"
      log "idle $t $mode: $line"
      stop_target "$t"
    done
  done
fi
# Idle data slots of a second node, on a fresh router.
if [ "$IDLE_SLOTS" -gt 0 ] && [[ " $TARGETS " == *" router "* ]]; then
  start_target router
  line=$(timeout 120 taskset -c "$BE_CPUS" "$ADAPTER_BIN" --idle --node-id bench-idle \
    --router "http://127.0.0.1:$ROUTER_PORT" --slots "$IDLE_SLOTS" --threads "$BE_THREADS" \
    --rss-pid "${PX_PID[router]}" 2>> "$W/adapter.log" | tail -1)
  read -r items before after cpu <<<"$line"
  per=$(awk -v n="${items:-0}" -v a="${after:-0}" -v b="${before:-0}" \
    'BEGIN { if (n > 0) printf "%.2f", (a - b) / n; else print "NA" }')
  printf 'router\tslots\t%s\t%s\t%s\t%s\t%s\n' "${items:-NA}" "${before:-NA}" "${after:-NA}" \
    "$per" "${cpu:-NA}" >> "$IDLE_TSV"
  log "idle router slots: $line"
  stop_target router
fi

# ---- start every target, check the echo, note the memory at start ---------------------
for t in $TARGETS; do start_target "$t"; done
START_RSS=()
for t in $TARGETS; do
  body=$W/body-1048576
  curl -s --max-time 10 --data-binary @"$body" "${URL_H1[$t]}" | cmp -s - "$body" ||
    log "WARNING: $t does not echo a 1 MiB body over HTTP/1.1"
  if [ "$t" != direct ]; then
    curl -s --max-time 10 --http2-prior-knowledge --data-binary @"$body" "${URL_H2[$t]}" |
      cmp -s - "$body" || log "WARNING: $t does not echo a 1 MiB body over HTTP/2"
  fi
  START_RSS+=("$t=$(rss_kib VmRSS $(descendants "${PX_PID[$t]}"))")
done
log "RSS KiB at start (after one 1 MiB echo): ${START_RSS[*]}"

# ---- load cells ----------------------------------------------------------------------
cat > "$W/post.lua" <<'EOF'
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/octet-stream"
EOF
TSV_HEAD='proto\tsize\tconc\ttarget\treq_s\tp50_us\tp99_us\terrors\tpx_cpu_pct\tpx_cpu_us_per_req\tbe_cpu_pct\tpx_rss_kib\tmib_s\trep\n'
to_us() {  # wrk's "123.45us" / "1.20ms" / "1.50s"
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000;
                         else if (v ~ /s$/) print n * 1e6; else print "NA" }'
}
load() {  # PROTO SIZE CONC URL SECONDS: runs the load generator, prints its report
  local proto=$1 size=$2 conc=$3 url=$4 secs=$5
  local thr=$((conc < LG_THREADS ? conc : LG_THREADS))
  if [ "$proto" = h1 ]; then
    BODY_FILE=$W/body-$size timeout $((secs + 20)) taskset -c "$LG_CPUS" \
      wrk -t"$thr" -c"$conc" -d"${secs}s" --timeout 10s --latency -s "$W/post.lua" "$url"
  else
    local nc=$((conc >= H2_CONNS ? H2_CONNS : conc))
    local t2=$((thr < nc ? thr : nc))
    timeout $((secs + 20)) taskset -c "$LG_CPUS" h2load -c"$nc" -m$((conc / nc)) -t"$t2" \
      -D"$secs" -d "$W/body-$size" -H 'content-type: application/octet-stream' \
      --log-file="$W/h2.log" "$url"
  fi
}
run_cell() {  # TSV PROTO SIZE CONC TARGET REP [NAME]
  local tsv=$1 proto=$2 size=$3 conc=$4 t=$5 rep=$6 name=${7:-$5}
  local url px_pids be_pids c0 c1 b0 b1 t0 t1 ms out rps reqs p50 p99 err
  if [ "$t" = direct ] && [ "$proto" = h2 ]; then
    [ "$size" -le 65536 ] || return 0
    name=h2-ret200
  fi
  if [ $((SECONDS - START + WARM + DUR + 3)) -gt "$BUDGET" ]; then
    log "budget of $BUDGET s reached, skipping $proto $size $conc $name #$rep"; return 0
  fi
  if [ "$proto" = h1 ]; then url=${URL_H1[$t]}; else url=${URL_H2[$t]}; fi
  if [ "$t" = router ]; then be_pids=$(descendants "$ADAPTER_PID")
  elif [ "$t" = direct ] && [ "$proto" = h2 ]; then be_pids=$(descendants "$BE_NGINX_PID")
  else be_pids=$BE_PID; fi
  if [ "$t" = direct ]; then px_pids=$be_pids; else px_pids=$(descendants "${PX_PID[$t]}"); fi
  [ "$rep" = 1 ] && [ "$WARM" != 0 ] && load "$proto" "$size" "$conc" "$url" "$WARM" >/dev/null 2>&1
  rm -f "$W/h2.log"
  reset_peak_rss $px_pids
  c0=$(cpu_ticks $px_pids); b0=$(cpu_ticks $be_pids); t0=$(date +%s%N)
  out=$(load "$proto" "$size" "$conc" "$url" "$DUR" 2>&1)
  t1=$(date +%s%N); c1=$(cpu_ticks $px_pids); b1=$(cpu_ticks $be_pids)
  ms=$(((t1 - t0) / 1000000))
  if [ "$proto" = h1 ]; then
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
    p50=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
    p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
    err=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
               END { print n + 0 }' <<<"$out")
  else
    rps=$(awk '/^finished in/ { gsub(/,/, ""); print $4 }' <<<"$out")
    reqs=$(awk '/^requests:/ { print $8 }' <<<"$out")
    err=$(awk '/^requests:/ { n += $10 + $12 } /^status codes:/ { gsub(/,/, ""); n += $5 + $7 + $9 }
               END { print n + 0 }' <<<"$out")
    # The per-request log: start (µs), status, latency (µs).
    read -r p50 p99 < <(awk '{ print $3 }' "$W/h2.log" 2>/dev/null | sort -n |
      awk '{ a[NR] = $1 } END { if (NR == 0) { print "NA NA"; exit }
             i = int(NR * 0.5); j = int(NR * 0.99); print a[i < 1 ? 1 : i], a[j < 1 ? 1 : j] }')
  fi
  local px_pct px_us be_pct rss mibs
  px_pct=$(awk -v d=$((c1 - c0)) -v ms="$ms" -v hz="$TICK_HZ" 'BEGIN { printf "%.0f", d * 1e5 / hz / ms }')
  be_pct=$(awk -v d=$((b1 - b0)) -v ms="$ms" -v hz="$TICK_HZ" 'BEGIN { printf "%.0f", d * 1e5 / hz / ms }')
  px_us=$(awk -v d=$((c1 - c0)) -v n="${reqs:-0}" -v hz="$TICK_HZ" \
    'BEGIN { if (n > 0) printf "%.1f", d * 1e6 / hz / n; else print "NA" }')
  rss=$(rss_kib VmHWM $px_pids)
  mibs=$(awk -v r="${rps:-0}" -v s="$size" 'BEGIN { printf "%.0f", r * s * 2 / 1048576 }')
  # The direct HTTP/1.1 row has no proxy: its CPU is the backend's alone.
  [ "$name" = direct ] && { px_pct=-; px_us=-; rss=-; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$proto" "$size" "$conc" \
    "$name" "${rps:-NA}" "${p50:-NA}" "${p99:-NA}" "${err:-NA}" "$px_pct" "$px_us" "$be_pct" \
    "$rss" "$mibs" "$rep" >> "$tsv"
  log "$proto size=$size c=$conc $name #$rep: ${rps:-NA} req/s p50=${p50:-NA}us" \
    "p99=${p99:-NA}us err=${err:-NA} cpu=$px_pct% be=$be_pct% rss=${rss}KiB"
}

TSV=$OUT.tsv
printf "$TSV_HEAD" > "$TSV"
for proto in $PROTOS; do
  for size in $SIZES; do
    for conc in $CONCS; do
      for rep in $(seq "$REPEAT"); do
        for t in $TARGETS; do run_cell "$TSV" "$proto" "$size" "$conc" "$t" "$rep"; done
      done
    done
  done
done

# ---- throughput with many open slots: small HTTP/1.1 bodies, 64 connections -------------
SCALE_TSV=$OUT-scale.tsv
printf "$TSV_HEAD" > "$SCALE_TSV"
if [ "$SCALE_SLOTS" -gt 0 ] && [[ " $TARGETS " == *" router "* ]]; then
  stop_target router
  start_target router "$SCALE_SLOTS"
  for rep in $(seq "$REPEAT"); do
    run_cell "$SCALE_TSV" h1 100 64 direct "$rep"
    run_cell "$SCALE_TSV" h1 100 64 router "$rep"
  done
fi

# ---- report --------------------------------------------------------------------------
MD=$OUT.md
{
  echo "# Benchmark $STAMP"
  echo
  echo "Host: $NCPU usable cpus ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(uname -r)."
  echo "Layout: backend cpus $BE_CPUS ($BE_THREADS threads), proxy cpus $PX_CPUS ($PX_THREADS workers/threads), load generator cpus $LG_CPUS ($LG_THREADS threads)."
  echo "Versions: $(nginx -v 2>&1 | sed 's/.*: //'), haproxy/$(haproxy -v | awk 'NR == 1 { print $3 }'), wrk/$(dpkg-query -W -f='${Version}' wrk 2>/dev/null), $(h2load --version | awk '{ print $2 }'), router $(git -C "$ROOT" describe --always --dirty 2>/dev/null). DUR=${DUR}s WARM=${WARM}s REPEAT=$REPEAT (median shown), $ROUTER_SLOTS router slots, h2 connections at c>=$H2_CONNS: $H2_CONNS."
  echo "RSS KiB at start: ${START_RSS[*]}; open-file limit $NOFILE."
  echo
  echo "## Load"
  echo
  echo "×direct and d50 (p50 minus direct p50) compare with the HTTP/1.1 direct row of the same body and concurrency; h2-ret200 = nginx answering h2c itself (body discarded). cpu% = the proxy's utime+stime over the run (100 = one core); CPU µs/req = its CPU per request; be cpu% = the backend's (the router's: the adapter's); RSS = the proxy's peak during the run; MiB/s = body bytes both ways."
  echo
  awk -F'\t' -f "$HERE/table.awk" "$TSV"
  echo
  echo "## Idle memory"
  echo
  echo "RSS growth of the proxy's processes while holding N items, each mode on a fresh proxy: h1/h2 = idle connections, h2s = open HTTP/2 request streams with the body pending, slots = idle data slots of a second node (cpu% = the router's CPU, % of a core, while they idle)."
  echo
  echo "| target | mode | items | RSS before KiB | RSS after KiB | KiB per item | cpu% |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' 'NR > 1 { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' "$IDLE_TSV"
  echo
  echo "## Open slots"
  echo
  echo "The router with $SCALE_SLOTS slots open instead of $ROUTER_SLOTS, beside direct runs of the same moment."
  echo
  awk -F'\t' -f "$HERE/table.awk" "$SCALE_TSV"
  echo
  echo "Total wall time: $((SECONDS - START)) s."
} > "$MD"
bash "$HERE/goals.sh" "$MD" > "$OUT-goals.md"
cp "$MD" "$RESULTS/latest.md"
cp "$OUT-goals.md" "$RESULTS/goals-latest.md"
cat "$MD"
echo
echo "## Goals"
echo
cat "$OUT-goals.md"
echo
echo "Files: $MD, $OUT-goals.md, $TSV (each repetition), $IDLE_TSV, $SCALE_TSV"
