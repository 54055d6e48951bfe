#!/usr/bin/env bash
# The concurrency curve behind the defaults of httpd.workers and db.max_open:
# article_by_id through the Release daemon with both set to N (2, 4, 6, 8,
# 16, 32), at 32 and 256 clients; rps and p99 per point, the means of
# KB_BENCH_ROUNDS rounds (3 by default) that visit the sizes in turn, the
# order reversed every other round, so that the machine's drift over the run
# does not decide between sizes measured minutes apart.
#   bench/pool_curve.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
secs=${1:-5}
rounds=${KB_BENCH_ROUNDS:-3}
sizes=(2 4 6 8 16 32)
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
: >"$tmp/points"
for r in $(seq "$rounds"); do
  order=("${sizes[@]}")
  if [ $((r % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#sizes[@]} - 1; i >= 0; i--)); do order+=("${sizes[i]}"); done
  fi
  for n in "${order[@]}"; do
    config "$n"
    "$build/knowledgebase" run --config "$tmp/config.yaml" 2>/dev/null &
    pid=$!
    bench_wait_ready "$http" || { echo "the daemon did not start" >&2; exit 1; }
    wrk -t2 -c32 -d1s -s bench/api_article_by_id.lua "http://127.0.0.1:$http" >/dev/null 2>&1 || true
    for c in 32 256; do
      wrk -t2 -c"$c" -d"${secs}s" --latency -s bench/api_article_by_id.lua "http://127.0.0.1:$http" >"$tmp/wrk.out" 2>&1 || true
      read -r rps _ p99 _ <<<"$(bench_wrk_summary "$tmp/wrk.out")"
      echo "$n $c $rps $p99" >>"$tmp/points"
    done
    bench_stop "$pid"
    pid=
  done
done
echo "pool  clients  rps  p99   (means of $rounds rounds of ${secs}s)"
python3 - "$tmp/points" <<'PY'
import sys
pts = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 4:
        continue  # wrk printed nothing
    pts.setdefault((int(f[0]), int(f[1])), []).append((float(f[2]), float(f[3])))
for (n, c), v in sorted(pts.items()):
    print("%d %d %.0f %.2fms" % (n, c, sum(x for x, _ in v) / len(v), sum(p for _, p in v) / len(v)))
PY
