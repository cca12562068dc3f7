#!/usr/bin/env bash
# The router's goal ratios from one benchmark run:
#   bash bench/goals.sh PEERS_MD [IDLE_SLOTS_LINE_FILE] [SCALE_MD]
# PEERS_MD is a peers-<stamp>.md with a router row; the idle file holds the adapter's
# "items rss_before_kib rss_after_kib idle_cpu_pct" line; SCALE_MD is scale-latest.md.
set -u
MD=$1
IDLE=${2:-}
SCALE=${3:-}
[ -f "$MD" ] || { echo "no table $MD" >&2; exit 1; }
idle_line=$([ -n "$IDLE" ] && [ -f "$IDLE" ] && tail -1 "$IDLE")
scale_rows=$([ -n "$SCALE" ] && [ -f "$SCALE" ] && grep -E '^\| [0-9]+ \|' "$SCALE")
awk -F'|' -v idle="$idle_line" -v scale="$scale_rows" '
function f(s) { gsub(/^ +| +$/, "", s); return s }
function num(s) { s = f(s); gsub(/[^0-9.+-]/, "", s); return s + 0 }
function ratio(a, b) { return (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "NA" }
function verdict(v, limit, ge) { if (v == "NA") return "NA"; return ((ge && v + 0 >= limit) || (!ge && v + 0 <= limit)) ? "met" : "not met" }
function min2(a, b) { return (a > 0 && (b <= 0 || a < b)) ? a : b }
function max2(a, b) { return a > b ? a : b }
/^Idle RSS/ { if (match($0, /router=[0-9]+/)) rstart = substr($0, RSTART + 7, RLENGTH - 7) + 0
              if (match($0, /nginx=[0-9]+/)) nstart = substr($0, RSTART + 6, RLENGTH - 6) + 0 }
/^\| h[12] \|/ {
  k = f($2) SUBSEP f($3) SUBSEP f($4) SUBSEP f($5)
  rps[k] = num($6); p50[k] = num($9); d50[k] = num($10); p99[k] = num($11)
  us[k] = num($14); be[k] = num($15); rss[k] = num($16)
}
/^\| router \| slots \|/ { slot_kib = num($7) }
END {
  h1s = "h1" SUBSEP "100 B"; h2s = "h2" SUBSEP "100 B"; h1l = "h1" SUBSEP "1 MiB"
  r = SUBSEP "router"; n = SUBSEP "nginx"; h = SUBSEP "haproxy"; d = SUBSEP "direct"
  print "| goal | measure | value | target | verdict |"
  print "|---|---|---|---|---|"
  v = ratio(rps[h1s SUBSEP 64 r], max2(rps[h1s SUBSEP 64 n], rps[h1s SUBSEP 64 h]))
  printf "| P1 | h1 100 B c=64 req/s ÷ better peer | %s | ≥ 1.2 | %s |\n", v, verdict(v, 1.2, 1)
  v = ratio(us[h1s SUBSEP 64 r], min2(us[h1s SUBSEP 64 n], us[h1s SUBSEP 64 h]))
  printf "| P1 | h1 100 B c=64 CPU µs/req ÷ better peer | %s | ≤ 0.8 | %s |\n", v, verdict(v, 0.8, 0)
  v = ratio(rps[h2s SUBSEP 64 r], rps[h2s SUBSEP 64 h])
  printf "| P2 | h2 100 B c=64 req/s ÷ HAProxy | %s | ≥ 1.0 | %s |\n", v, verdict(v, 1.0, 1)
  v = ratio(d50[h1s SUBSEP 1 r], min2(d50[h1s SUBSEP 1 n], d50[h1s SUBSEP 1 h]))
  printf "| P3 | h1 100 B c=1 added p50 ÷ better peer | %s | ≤ 0.8 | %s |\n", v, verdict(v, 0.8, 0)
  v = ratio(p99[h1s SUBSEP 1 r], p50[h1s SUBSEP 1 r])
  printf "| P3 | h1 100 B c=1 router p99 ÷ its p50 | %s | ≤ 3 | %s |\n", v, verdict(v, 3, 0)
  v = ratio(rps[h1l SUBSEP 1 r], rps[h1l SUBSEP 1 d])
  printf "| P4 | h1 1 MiB c=1 req/s ÷ direct | %s | ≥ 0.8 | %s |\n", v, verdict(v, 0.8, 1)
  v = ratio(rps[h1l SUBSEP 64 r], rps[h1l SUBSEP 64 n])
  printf "| P4 | h1 1 MiB c=64 req/s ÷ nginx | %s | ≥ 1.0 | %s |\n", v, verdict(v, 1.0, 1)
  v = ratio(rstart, nstart)
  printf "| P5 | RSS at start ÷ nginx (%d / %d KiB) | %s | ≤ 1.0 | %s |\n", rstart, nstart, v, verdict(v, 1.0, 0)
  grow = (rss[h1l SUBSEP 64 r] > 0 && rstart > 0) ? sprintf("%.1f", rss[h1l SUBSEP 64 r] - rstart / 1024) : "NA"
  printf "| P5 | RSS after 64 × 1 MiB minus start, MiB | %s | ≤ 32 | %s |\n", grow, verdict(grow, 32, 0)
  split(idle, iw, " ")
  per = (iw[1] > 0) ? sprintf("%.2f", (iw[3] - iw[2]) / iw[1]) : (slot_kib > 0 ? slot_kib : "NA")
  printf "| P6 | KiB per idle slot (%s slots) | %s | ≤ 8 | %s |\n", (iw[1] > 0 ? iw[1] : "?"), per, verdict(per, 8, 0)
  cpuv = (iw[4] != "") ? iw[4] : "NA"
  printf "| P6 | router CPU %% of a core, slots idle | %s | ≤ 2 | %s |\n", cpuv, verdict(cpuv, 2, 0)
  ns = split(scale, sl, "\n")
  if (ns >= 2) {
    split(sl[1], a, "|"); split(sl[2], b, "|")
    v = ratio(num(b[4]), num(a[4]))
    printf "| P8 | ×direct with %d slots ÷ with %d | %s | ≥ 0.9 | %s |\n", num(b[2]), num(a[2]), v, verdict(v, 0.9, 1)
  } else print "| P8 | no scale table | NA | ≥ 0.9 | NA |"
}' "$MD"
