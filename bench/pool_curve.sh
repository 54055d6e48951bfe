#!/usr/bin/env bash
# The concurrency curve behind the defaults of httpd.workers and db.max_open:
# article_by_id through the Release daemon with both set to N (2, 4, 8, 16,
# 32), at 32 and 256 clients; rps and p99 per point.
#   bench/pool_curve.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
build=${KB_BENCH_BUILD_DIR:-build-bench}
port=${KB_BENCH_PG_PORT:-55598}
[ -x "$build/knowledgebase" ] || {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target knowledgebase -j2 >/dev/null
}
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d /tmp/kb-curve.XXXXXX)
chmod 755 "$tmp"
pid=
cleanup() {
  [ -n "$pid" ] && { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
server_dsn=$(scripts/pg start "$tmp/pg" "$port")
psql "$server_dsn" -qc "CREATE DATABASE kb_curve"
dsn="host=$tmp/pg port=$port user=postgres dbname=kb_curve"
http=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
config() {
  cat >"$tmp/config.yaml" <<CONF
db:
  type: pgdirect
  connect: "$dsn"
  max_open: $1
  max_idle: $1
logs:
  console:
    level: ERROR
  file:
    enabled: false
migrations:
  path: $PWD/migrations
httpd:
  listen: 127.0.0.1:$http
  workers: $1
CONF
}
config 8
"$build/knowledgebase" migrate --config "$tmp/config.yaml" >/dev/null
psql "$dsn" -q -o /dev/null -f bench/api_seed.sql
echo "pool  clients  rps  p99"
for n in 2 4 8 16 32; do
  config "$n"
  "$build/knowledgebase" run --config "$tmp/config.yaml" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    curl -fs -X POST "http://127.0.0.1:$http/api/articles/article_by_id" -d '{"articleId":1}' >/dev/null && break
    sleep 0.1
  done
  for c in 32 256; do
    wrk -t2 -c"$c" -d"${secs}s" --latency -s bench/api_article_by_id.lua "http://127.0.0.1:$http" >"$tmp/wrk.out" 2>&1 || true
    echo "$n $c $(awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}' "$tmp/wrk.out")"
  done
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
done
