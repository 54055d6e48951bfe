#!/usr/bin/env bash
# Load benchmark of the HTTP layer: a trivial route through the full
# middleware chain, no database. Reports wrk throughput and latency at 32 and
# 256 connections, then again while 10,000 idle keep-alive connections stay
# open, and the server's peak RSS.
#   bench/http_bench.sh [duration]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
build=${KB_BENCH_BUILD_DIR:-build-http-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON >/dev/null
cmake --build "$build" --target http_bench_server -j2 >/dev/null

ulimit -n "$(ulimit -Hn)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/bench/http_bench_server" "127.0.0.1:$port" &
pid=$!
idle=
cleanup() {
  [ -n "$idle" ] && kill "$idle" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null && break
  sleep 0.1
done

run() {
  echo "== $1 connections${2:-}"
  wrk -t2 -c"$1" -d"$duration" --latency -s bench/http_ping.lua "http://127.0.0.1:$port" |
    grep -E "Requests/sec|^ +99%|^ +50%|Socket errors|Non-2xx"
}

run 32
run 256
mkfifo /tmp/http_idle.$$ && exec 3<>/tmp/http_idle.$$ && rm /tmp/http_idle.$$
python3 bench/http_idle.py 127.0.0.1 "$port" 10000 <&3 &
idle=$!
for _ in $(seq 600); do
  n=$(ls /proc/$pid/fd | wc -l)
  [ "$n" -ge 10000 ] && break
  sleep 0.1
done
sleep 2
echo "server threads: $(ls /proc/$pid/task | wc -l), open descriptors: $(ls /proc/$pid/fd | wc -l)"
grep VmRSS /proc/$pid/status
run 32 " (+10000 idle keep-alive)"
run 256 " (+10000 idle keep-alive)"
grep -E "VmHWM|VmRSS" /proc/$pid/status
