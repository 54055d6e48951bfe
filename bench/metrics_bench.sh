#!/usr/bin/env bash
# Cost of the metrics on the article read: two daemons over the same seeded
# database, one with httpd.metrics on and one with it off, measured with wrk
# on /api/articles/article_by_id in alternating rounds of one run. Prints each
# round and the ratio of the totals (on / off).
#   bench/metrics_bench.sh [rounds] [seconds per round] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-6}
duration=${2:-5}
conns=${3:-32}
build=${KB_BENCH_BUILD_DIR:-build-api-bench}
port=${KB_BENCH_PG_PORT:-55598}
[ -x "$build/knowledgebase" ] || {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF >/dev/null
  cmake --build "$build" --target knowledgebase -j2 >/dev/null
}

tmp=$(mktemp -d /tmp/kb-metrics-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

server_dsn=$(scripts/pg start "$tmp/pg" "$port")
psql "$server_dsn" -qc "CREATE DATABASE kb_bench"
dsn="host=$tmp/pg port=$port user=postgres dbname=kb_bench"
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # start NAME METRICS -> sets the port in $NAME.port
  local name=$1 metrics=$2 http
  http=$(freeport)
  cat >"$tmp/$name.yaml" <<CONF
db:
  type: pgdirect
  connect: "$dsn"
logs:
  console:
    level: ERROR
  file:
    enabled: false
migrations:
  path: $PWD/migrations
httpd:
  listen: 127.0.0.1:$http
  metrics: $metrics
CONF
  "$build/knowledgebase" run --config "$tmp/$name.yaml" 2>"$tmp/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -fs -X POST "http://127.0.0.1:$http/api/articles/article_by_id" -d '{"articleId":1}' >/dev/null && break
    sleep 0.1
  done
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
