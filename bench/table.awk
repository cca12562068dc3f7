# The load table of bench/run.sh: reads its TSV (header first, one row per repetition) and
# prints one markdown row per proto/size/conc/target, in first-seen order: the median of each
# figure, the req/s range, and the ratios against the HTTP/1.1 direct row of the same body
# and concurrency.
function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return "NA"
  if (a[1] == "-") return "-"
  for (i = 2; i <= n; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
NR == 1 {
  print "| proto | body | conc | target | req/s | req/s range | ×direct | p50 µs | d50 µs | p99 µs | err | cpu% | CPU µs/req | be cpu% | RSS MiB | MiB/s |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  next
}
{
  k = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
  if (!(k in seen)) { seen[k] = 1; order[++n] = k; lo[k] = hi[k] = $5 + 0 }
  for (f = 5; f <= 13; f++) if ($f != "NA" && $f != "") L[k, f] = L[k, f] " " $f
  errors[k] += $8
  if ($5 + 0 < lo[k]) lo[k] = $5 + 0
  if ($5 + 0 > hi[k]) hi[k] = $5 + 0
}
END {
  for (i = 1; i <= n; i++) {
    k = order[i]; split(k, id, SUBSEP)
    for (f = 5; f <= 13; f++) M[k, f] = median(L[k, f])
    if (id[1] == "h1" && id[4] == "direct") { dk = id[2] SUBSEP id[3]; drps[dk] = M[k, 5]; dp50[dk] = M[k, 6] }
  }
  for (i = 1; i <= n; i++) {
    k = order[i]; split(k, id, SUBSEP); dk = id[2] SUBSEP id[3]
    x = (drps[dk] > 0 && M[k, 5] + 0 > 0) ? sprintf("%.2f", M[k, 5] / drps[dk]) : "-"
    d = ((dk in dp50) && M[k, 6] != "NA") ? sprintf("%+d", M[k, 6] - dp50[dk]) : "-"
    rss = (M[k, 12] == "-" || M[k, 12] == "NA") ? "-" : sprintf("%.1f", M[k, 12] / 1024)
    size = (id[2] >= 1048576) ? (id[2] / 1048576) " MiB" : id[2] " B"
    printf "| %s | %s | %s | %s | %.0f | %.0f–%.0f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", \
      id[1], size, id[3], id[4], M[k, 5], lo[k], hi[k], x, M[k, 6], d, M[k, 7], errors[k], \
      M[k, 9], M[k, 10], M[k, 11], rss, M[k, 13]
  }
}
