#!/usr/bin/env bash
# Load benchmark of POST /api/articles/search on 100,000 seeded articles
# (bench/search_seed.sql): wrk at 8 and 32 connections, and in the same run
# pgbench with the server's own search statement and with the naive search
# (title ILIKE '%...%' OR content ILIKE '%...%' under the same visibility
# rule), each over the same queries and projects. Prints requests/s, p99 and
# the ratios.
#   bench/search_bench.sh [duration]
# KB_SEARCH_BENCH_DSN: an already migrated and seeded database to use instead
# of a fresh private cluster (seeding takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
duration=${1:-10}
build=${KB_BENCH_BUILD_DIR:-build-search-bench}
port=${KB_BENCH_PG_PORT:-55598}
# The queries, as operators type them: a product name, a product and a
# problem (Russian and English, word forms that differ from the text), a
# product name half typed (prefix). KB_SEARCH_QUERIES="timeout" gives the
# worst case: one common word that is in a third of the articles.
queries=${KB_SEARCH_QUERIES:-"Zentra|Канор настройки|Kartr|Silria printers|Крисет ошибка"}
bench_build "$build"

tmp=$(bench_tmp kb-search-bench)
pid=
cleanup() {
  bench_stop "$pid"
  [ -z "${KB_SEARCH_BENCH_DSN:-}" ] && scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

if [ -n "${KB_SEARCH_BENCH_DSN:-}" ]; then
  dsn=$KB_SEARCH_BENCH_DSN
else
  dsn=$(bench_pg "$tmp/pg" "$port" kb_bench)
fi
http=$(bench_free_port)
bench_config "$tmp/config.yaml" "$dsn" "$http"
"$build/knowledgebase" migrate --config "$tmp/config.yaml"
if [ -z "${KB_SEARCH_BENCH_DSN:-}" ]; then
  echo "== seeding 100,000 articles"
  time psql "$dsn" -q -o /dev/null -v ON_ERROR_STOP=1 -f bench/search_seed.sql
fi
"$build/knowledgebase" run --config "$tmp/config.yaml" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 100); do
  curl -fs -X POST "http://127.0.0.1:$http/api/articles/search" -d '{"Query":"x"}' >/dev/null && break
  sleep 0.1
done

# The pgbench scripts: the search statement with the parts the server parses
# from each query, and the naive form with each query as typed.
sql_list() { local out="" x; for x in "$@"; do x=${x//\'/\'\'}; out="${out:+$out, }'$x'"; done; echo "$out"; }
IFS='|' read -ra qs <<<"$queries"
terms_all=()
last_all=()
for q in "${qs[@]}"; do
  read -ra words <<<"$q"
  terms=""
  for w in "${words[@]:0:${#words[@]}-1}"; do terms="${terms:+$terms & }'$w'"; done
  terms_all+=("$terms")
  last_all+=("'${words[-1]}'")
done
esc() { local s=$1; s=${s//\\/\\\\}; s=${s//&/\\&}; s=${s//\//\\/}; echo "$s"; }
sed -e "s/@COUNT@/${#qs[@]}/" -e "s/@TERMS@/$(esc "$(sql_list "${terms_all[@]}")")/" \
  -e "s/@LAST@/$(esc "$(sql_list "${last_all[@]}")")/" bench/search_pgbench.sql >"$tmp/search.sql"
sed -e "s/@COUNT@/${#qs[@]}/" -e "s/@QUERIES@/$(esc "$(sql_list "${qs[@]}")")/g" \
  bench/search_pgbench_naive.sql >"$tmp/naive.sql"

declare -A result
wrk_run() {
  echo "== wrk /api/articles/search, $1 connections, ${duration}s"
  KB_SEARCH_QUERIES="$queries" wrk -t2 -c"$1" -d"${duration}s" --timeout 60s --latency -s bench/search.lua "http://127.0.0.1:$http" |
    tee "$tmp/wrk.out" | grep -E "Requests/sec|^ +50%|^ +99%|Socket errors|Non-2xx"
  result[wrk$1]=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
}
pgbench_run() {
  echo "== pgbench $1, $2 clients, ${duration}s (prepared)"
  rm -f "$tmp"/pgbench_log.*
  (cd "$tmp" && pgbench -n -M prepared -c "$2" -j 2 -T "$duration" -l -f "$tmp/$1.sql" "$dsn" >"$tmp/pgbench.out" 2>&1) ||
    { cat "$tmp/pgbench.out"; exit 1; }
  local tps p99
  tps=$(awk '/^tps/ {print $3; exit}' "$tmp/pgbench.out")
  p99=$(cat "$tmp"/pgbench_log.* | awk '{print $3}' | sort -n | awk '{a[NR]=$1} END {printf "%.2fms", a[int(NR*0.99)+0]/1000}')
  echo "    tps $tps, p99 $p99"
  result[$1$2]=$tps
}
wrk_run 8
pgbench_run search 8
wrk_run 32
pgbench_run search 32
pgbench_run naive 8
python3 - "${result[wrk8]}" "${result[search8]}" "${result[wrk32]}" "${result[search32]}" "${result[naive8]}" <<'PY'
import sys
w8, s8, w32, s32, n8 = map(float, sys.argv[1:])
print("search requests/s : pgbench search tps   c=8 %.2f   c=32 %.2f" % (w8 / s8, w32 / s32))
print("search requests/s : pgbench naive tps    c=8 %.1f" % (w8 / n8))
print("pgbench search tps : pgbench naive tps   c=8 %.1f" % (s8 / n8))
PY
