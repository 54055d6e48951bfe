#!/usr/bin/env bash
# Two daemon binaries (or one binary with two config variants) on the same
# seeded database, one at a time, in alternating rounds of one run: wrk on
# /api/articles/article_by_id (or KB_COMPARE_SCRIPT). Prints each round (with wrk's p99) and the ratio of the totals
# (B / A). For before/after checks of a change.
#   bench/compare.sh BINARY_A BINARY_B [rounds] [seconds per round] [connections]
# KB_COMPARE_HTTPD_A / KB_COMPARE_HTTPD_B: extra httpd lines (two-space
# indented) for each side's config, e.g. "  metrics: false".
# KB_COMPARE_SCRIPT: another wrk script of bench/ instead of
# api_article_by_id.lua (api_articles_tree.lua, api_article_create.lua, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
[ $# -ge 2 ] || { echo "usage: bench/compare.sh BINARY_A BINARY_B [rounds] [seconds] [connections]" >&2; exit 2; }
bin_a=$(realpath "$1")
bin_b=$(realpath "$2")
rounds=${3:-6}
secs=${4:-5}
conns=${5:-32}
port=${KB_BENCH_PG_PORT:-55597}
script=bench/${KB_COMPARE_SCRIPT:-api_article_by_id.lua}
[ -f "$script" ] || { echo "no such script: $script" >&2; exit 2; }

bench_scratch kb-compare

dsn=$(bench_pg "$tmp/pg" "$port" kb_bench)
http=$(bench_free_port)
bench_config "$tmp/a.yaml" "$dsn" "$http" ERROR "" "${KB_COMPARE_HTTPD_A:-}"
bench_config "$tmp/b.yaml" "$dsn" "$http" ERROR "" "${KB_COMPARE_HTTPD_B:-}"
"$bin_a" migrate --config "$tmp/a.yaml" >/dev/null 2>&1
bench_seed "$dsn"

run() { # side -> requests/s
  local bin=$bin_a
  [ "$1" = b ] && bin=$bin_b
  "$bin" run --config "$tmp/$1.yaml" 2>"$tmp/$1.log" &
  pid=$!
  bench_wait_ready "$http" || { echo "daemon $1 did not start" >&2; cat "$tmp/$1.log" >&2; exit 1; }
  # Warm-up: the pool's connections and prepared statements.
  wrk -t2 -c"$conns" -d2s -s "$script" "http://127.0.0.1:$http" >/dev/null 2>&1 || true
  wrk -t2 -c"$conns" -d"${secs}s" --latency -s "$script" "http://127.0.0.1:$http" |
    awk '/Requests\/sec/ {r = $2} / 99%/ {p = $2} END {print r, p}'
  bench_stop "$pid"
  pid=
}
for r in $(seq "$rounds"); do
  # Alternate which goes first, so drift over the run hits both alike.
  if [ $((r % 2)) -eq 1 ]; then x=a y=b; else x=b y=a; fi
  read -r rx px <<<"$(run $x)"
  read -r ry py <<<"$(run $y)"
  echo "round $r: $x $rx req/s (p99 $px), $y $ry req/s (p99 $py)"
  echo "$x $rx" >>"$tmp/results"; echo "$y $ry" >>"$tmp/results"
done
python3 - "$tmp/results" <<'PY'
import sys
t = {"a": 0.0, "b": 0.0}
for line in open(sys.argv[1]):
    k, v = line.split()
    t[k] += float(v)
print("B / A = %.4f (A %.0f, B %.0f req/s summed)" % (t["b"] / t["a"], t["a"], t["b"]))
PY
