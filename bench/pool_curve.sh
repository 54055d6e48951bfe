#!/usr/bin/env bash
# The concurrency curve behind the defaults of httpd.workers and db.max_open:
# article_by_id through the Release daemon with both set to N (2, 4, 8, 16,
# 32), at 32 and 256 clients; rps and p99 per point.
#   bench/pool_curve.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
secs=${1:-5}
build=${KB_BENCH_BUILD_DIR:-build-bench}
port=${KB_BENCH_PG_PORT:-55598}
bench_build "$build"
ulimit -n "$(ulimit -Hn)"
bench_scratch kb-curve
dsn=$(bench_pg "$tmp/pg" "$port" kb_curve)
http=$(bench_free_port)
config() {
  bench_config "$tmp/config.yaml" "$dsn" "$http" ERROR "  max_open: $1
  max_idle: $1" "  workers: $1"
}
config 8
"$build/knowledgebase" migrate --config "$tmp/config.yaml" >/dev/null
bench_seed "$dsn"
echo "pool  clients  rps  p99"
for n in 2 4 8 16 32; do
  config "$n"
  "$build/knowledgebase" run --config "$tmp/config.yaml" 2>/dev/null &
  pid=$!
  bench_wait_ready "$http" || { echo "the daemon did not start" >&2; exit 1; }
  for c in 32 256; do
    wrk -t2 -c"$c" -d"${secs}s" --latency -s bench/api_article_by_id.lua "http://127.0.0.1:$http" >"$tmp/wrk.out" 2>&1 || true
    echo "$n $c $(awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}' "$tmp/wrk.out")"
  done
  bench_stop "$pid"
  pid=
done
