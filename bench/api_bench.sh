#!/usr/bin/env bash
# Load benchmark of the article reads: a private PostgreSQL cluster seeded with
# bench/api_seed.sql, the Release binary, wrk at 32 connections on
# /api/articles/article_by_id and /api/articles/get_articles_tree, and, in the
# same run, pgbench with the server's read transaction of one article at the
# same concurrency. Prints requests/s, p99 and the ratio to pgbench.
#   bench/api_bench.sh [duration] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
duration=${1:-10}
conns=${2:-32}
build=${KB_BENCH_BUILD_DIR:-build-api-bench}
port=${KB_BENCH_PG_PORT:-55599}
bench_build "$build"

bench_scratch kb-api-bench

dsn=$(bench_pg "$tmp/pg" "$port" kb_bench)
http=$(bench_free_port)
bench_config "$tmp/config.yaml" "$dsn" "$http"
"$build/knowledgebase" migrate --config "$tmp/config.yaml"
bench_seed "$dsn"
"$build/knowledgebase" run --config "$tmp/config.yaml" 2>"$tmp/server.log" &
pid=$!
bench_wait_ready "$http" || { echo "the daemon did not start" >&2; exit 1; }

wrk_run() {
  echo "== wrk $1, $conns connections, ${duration}s"
  wrk -t2 -c"$conns" -d"${duration}s" --latency -s "bench/$2" "http://127.0.0.1:$http" | tee "$tmp/wrk.out" |
    grep -E "Requests/sec|^ +50%|^ +99%|Socket errors|Non-2xx"
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out" >"$tmp/$2.rps"
}
wrk_run /api/articles/article_by_id api_article_by_id.lua
wrk_run /api/articles/get_articles_tree api_articles_tree.lua

echo "== pgbench, the same read transaction, $conns clients, ${duration}s (prepared)"
(cd "$tmp" && pgbench -n -M prepared -c "$conns" -j 2 -T "$duration" -l -D projects=20 -D articles=20000 -f "$OLDPWD/bench/api_pgbench_by_id.sql" "$dsn" \
  >"$tmp/pgbench.out" 2>&1)
tps=$(awk '/^tps/ {print $3; exit}' "$tmp/pgbench.out")
# Per-transaction logs: the third column is the latency in microseconds.
p99=$(cat "$tmp"/pgbench_log.* | awk '{print $3}' | sort -n | awk '{a[NR]=$1} END {printf "%.2fms", a[int(NR*0.99)]/1000}')
echo "    tps $tps, p99 $p99"
rps=$(cat "$tmp/api_article_by_id.lua.rps")
python3 -c "print('article_by_id requests/s : pgbench tps = %.2f' % ($rps / $tps))"
