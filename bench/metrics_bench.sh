#!/usr/bin/env bash
# Cost of the metrics on the article read: two daemons over the same seeded
# database, one with httpd.metrics on and one with it off, measured with wrk
# on /api/articles/article_by_id in alternating rounds of one run. Prints each
# round and the ratio of the totals (on / off).
#   bench/metrics_bench.sh [rounds] [seconds per round] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
rounds=${1:-6}
duration=${2:-5}
conns=${3:-32}
build=${KB_BENCH_BUILD_DIR:-build-api-bench}
port=${KB_BENCH_PG_PORT:-55598}
bench_build "$build"

tmp=$(bench_tmp kb-metrics-bench)
pids=()
cleanup() {
  for p in "${pids[@]}"; do bench_stop "$p"; done
  scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

dsn=$(bench_pg "$tmp/pg" "$port" kb_bench)
start() {  # start NAME METRICS -> sets the port in $NAME.port
  local name=$1 metrics=$2 http
  http=$(bench_free_port)
  bench_config "$tmp/$name.yaml" "$dsn" "$http" ERROR "" "  metrics: $metrics"
  "$build/knowledgebase" run --config "$tmp/$name.yaml" 2>"$tmp/$name.log" &
  pids+=($!)
  bench_wait_ready "$http" || { echo "the $name daemon did not start" >&2; exit 1; }
  echo "$http" >"$tmp/$name.port"
}
"$build/knowledgebase" migrate --config <(printf 'db:\n  type: pgdirect\n  connect: "%s"\nlogs:\n  file:\n    enabled: false\nmigrations:\n  path: %s/migrations\n' "$dsn" "$PWD")
psql "$dsn" -q -o /dev/null -f bench/api_seed.sql
# Start order may matter on a busy machine: KB_BENCH_OFF_FIRST=1 swaps it.
if [ -n "${KB_BENCH_OFF_FIRST:-}" ]; then start off false; start on true; else start on true; start off false; fi

run() {  # run NAME -> requests/s
  wrk -t2 -c"$conns" -d"${duration}s" -s bench/api_article_by_id.lua "http://127.0.0.1:$(cat "$tmp/$1.port")" |
    awk '/Requests\/sec/ {print $2}'
}
run on >/dev/null  # warm both up
run off >/dev/null
for r in $(seq "$rounds"); do
  # Alternate which goes first, so drift over the run hits both alike.
  if [ $((r % 2)) -eq 1 ]; then a=on b=off; else a=off b=on; fi
  ra=$(run $a); rb=$(run $b)
  echo "round $r: $a $ra req/s, $b $rb req/s"
  echo "$a $ra" >>"$tmp/results"; echo "$b $rb" >>"$tmp/results"
done
python3 - "$tmp/results" <<'PY'
import sys
t = {"on": 0.0, "off": 0.0}
for line in open(sys.argv[1]):
    k, v = line.split()
    t[k] += float(v)
print("metrics on / off = %.4f (on %.0f, off %.0f req/s summed)" % (t["on"] / t["off"], t["on"], t["off"]))
PY
