#!/usr/bin/env bash
# The router's goal ratios from one benchmark report:  bash bench/goals.sh BENCH_MD
# BENCH_MD is the bench-<stamp>.md that bench/run.sh writes: its "RSS KiB at start" line and
# its Load, Idle memory and Open slots tables. Prints a markdown table, one line per goal.
set -u
MD=${1:-}
[ -f "$MD" ] || { echo "usage: bench/goals.sh BENCH_MD (no file '$MD')" >&2; exit 1; }
awk -F'|' '
function f(s) { gsub(/^ +| +$/, "", s); return s }
function num(s) { s = f(s); gsub(/[^0-9.+-]/, "", s); return s + 0 }
function ratio(a, b) { return (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "NA" }
function verdict(v, limit, at_least) {
  if (v == "NA") return "NA"
  return ((at_least && v + 0 >= limit) || (!at_least && v + 0 <= limit)) ? "met" : "not met"
}
function lower(a, b) { return (a > 0 && (b <= 0 || a < b)) ? a : b }
function higher(a, b) { return a > b ? a : b }
function row(goal, what, v, op, limit) {
  printf "| %s | %s | %s | %s %s | %s |\n", goal, what, v, op, limit, verdict(v, limit, op == "≥")
}
/^RSS KiB at start:/ {
  if (match($0, /router=[0-9]+/)) start_router = substr($0, RSTART + 7, RLENGTH - 7) + 0
  if (match($0, /nginx=[0-9]+/)) start_nginx = substr($0, RSTART + 6, RLENGTH - 6) + 0
}
/^## / { section = $0 }
/^\| h[12] \|/ {
  k = (section ~ /Open slots/ ? "scale" : "load") SUBSEP f($2) SUBSEP f($3) SUBSEP f($4) SUBSEP f($5)
  rps[k] = num($6); x[k] = num($8); p50[k] = num($9); d50[k] = num($10); p99[k] = num($11)
  us[k] = num($14); rss[k] = num($16)
}
section ~ /Idle memory/ && /^\| router \|/ { idle[f($3)] = f($7); idle_cpu[f($3)] = f($8); idle_n[f($3)] = f($4) }
END {
  L = "load" SUBSEP; S = "scale" SUBSEP
  small1 = L "h1" SUBSEP "100 B" SUBSEP; small2 = L "h2" SUBSEP "100 B" SUBSEP
  big1 = L "h1" SUBSEP "1 MiB" SUBSEP; big2 = L "h2" SUBSEP "1 MiB" SUBSEP
  print "| goal | measure | value | target | verdict |"
  print "|---|---|---|---|---|"
  row("P1", "h1 100 B c=64 req/s ÷ better peer", ratio(rps[small1 64 SUBSEP "router"], \
      higher(rps[small1 64 SUBSEP "nginx"], rps[small1 64 SUBSEP "haproxy"])), "≥", 1.2)
  row("P1", "h1 100 B c=64 CPU µs/req ÷ better peer", ratio(us[small1 64 SUBSEP "router"], \
      lower(us[small1 64 SUBSEP "nginx"], us[small1 64 SUBSEP "haproxy"])), "≤", 0.8)
  row("P2", "h2 100 B c=64 req/s ÷ HAProxy", \
      ratio(rps[small2 64 SUBSEP "router"], rps[small2 64 SUBSEP "haproxy"]), "≥", 1.0)
  row("P3", "h1 100 B c=1 added p50 ÷ better peer", ratio(d50[small1 1 SUBSEP "router"], \
      lower(d50[small1 1 SUBSEP "nginx"], d50[small1 1 SUBSEP "haproxy"])), "≤", 0.8)
  row("P3", "h1 100 B c=1 p99 ÷ the router p50", \
      ratio(p99[small1 1 SUBSEP "router"], p50[small1 1 SUBSEP "router"]), "≤", 3)
  row("P4", "h1 1 MiB c=1 req/s ÷ direct", \
      ratio(rps[big1 1 SUBSEP "router"], rps[big1 1 SUBSEP "direct"]), "≥", 0.8)
  row("P4", "h1 1 MiB c=64 req/s ÷ nginx", \
      ratio(rps[big1 64 SUBSEP "router"], rps[big1 64 SUBSEP "nginx"]), "≥", 1.0)
  row("P4", "h2 1 MiB c=1 req/s ÷ direct (h1)", \
      ratio(rps[big2 1 SUBSEP "router"], rps[big1 1 SUBSEP "direct"]), "≥", 0.8)
  row("P4", "h2 1 MiB c=64 req/s ÷ better peer", ratio(rps[big2 64 SUBSEP "router"], \
      higher(rps[big2 64 SUBSEP "nginx"], rps[big2 64 SUBSEP "haproxy"])), "≥", 1.0)
  row("P5", sprintf("RSS at start ÷ nginx (%d / %d KiB)", start_router, start_nginx), \
      ratio(start_router, start_nginx), "≤", 1.0)
  grow = (rss[big1 64 SUBSEP "router"] > 0 && start_router > 0) ? \
      sprintf("%.1f", rss[big1 64 SUBSEP "router"] - start_router / 1024) : "NA"
  row("P5", "peak RSS during h1 64 × 1 MiB minus start, MiB", grow, "≤", 32)
  row("P6", sprintf("KiB per idle data slot (%s slots, fresh router)", idle_n["slots"]), \
      ("slots" in idle) ? idle["slots"] : "NA", "≤", 2)
  row("P6", sprintf("KiB per idle HTTP/1.1 connection (%s)", idle_n["h1"]), \
      ("h1" in idle) ? idle["h1"] : "NA", "≤", 2)
  row("P6", "router CPU % of a core, slots idle", \
      (idle_cpu["slots"] ~ /^[0-9.]+$/) ? idle_cpu["slots"] : "NA", "≤", 2)
  many = S "h1" SUBSEP "100 B" SUBSEP 64 SUBSEP "router"
  row("P8", "h1 100 B c=64 ×direct, many slots ÷ default slots", \
      ratio(x[many], x[small1 64 SUBSEP "router"]), "≥", 0.9)
}' "$MD"
