# shellcheck shell=bash
# An awk function the bench scripts put before their own programs:
# stats(list) gives "min/median/max" of the space-separated numbers in
# `list` ("-" when there are none) and leaves the median in `med`.
# shellcheck disable=SC2034
BENCH_AWK_STATS='
function stats(list,   a, n, i, j, t) {
  n = split(list, a, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  return n ? sprintf("%s/%s/%s", a[1], med, a[n]) : "-"
}
'
