#!/usr/bin/env bash
# The scale-out benchmark: the article read and create calls with wrk against
# one instance straight to PostgreSQL (with named statements, then without),
# one instance through PgBouncer, two instances behind nginx, and two behind
# nginx with reads on the standby, on the local cluster (scripts/cluster)
# seeded with bench/api_seed.sql (20 projects of 1,000 articles); pgbench of
# the read transaction gives the database's own ceiling. Prints requests/s,
# p99 and the ratio against one instance. Not a test: figures depend on the
# machine.
#   bench/cluster_bench.sh [seconds per run]
# Environment: KB_BINARY (default build-bench/knowledgebase, built when
# absent), KB_CLUSTER_PORT (the cluster's eight ports and two more for the
# single instance; default: a free run from a random start), KB_BENCH_CONNS (32).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
secs=${1:-10}
conns=${KB_BENCH_CONNS:-32}
projects=20
if [ -z "${KB_BINARY:-}" ]; then
  bench_build build-bench
  export KB_BINARY=$PWD/build-bench/knowledgebase
fi
if [ -z "${KB_CLUSTER_PORT:-}" ]; then
  base=$((20000 + RANDOM % 20000))
  for _ in $(seq 50); do
    [ -z "$(ss -Hltn "( sport >= :$base and sport <= :$((base + 9)) )")" ] && break
    base=$((base + 10))
  done
  export KB_CLUSTER_PORT=$base
fi
single=$((KB_CLUSTER_PORT + 8))
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d /tmp/kb-cluster-bench.XXXXXX)
rmdir "$dir"
pid=
cleanup() {
  bench_stop "$pid"
  scripts/cluster down "$dir" >/dev/null 2>&1 || true
  rm -f "/tmp/kb-cluster-bench-$$".*
}
trap cleanup EXIT
trap 'exit 130' INT TERM
out=/tmp/kb-cluster-bench-$$

echo "== starting the cluster"
scripts/cluster up "$dir" >/dev/null
# shellcheck disable=SC1091
. "$dir/cluster.env"
bench_seed "$KB_CLUSTER_PRIMARY_DSN" "$projects"
lsn=$(psql "$KB_CLUSTER_PRIMARY_DSN" -Atc "SELECT pg_current_wal_lsn()")
end=$((SECONDS + 120))
until [ "$(psql "$KB_CLUSTER_STANDBY_DSN" -Atc "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ]; do
  [ $SECONDS -lt $end ] || { echo "the standby did not replay the seed within 120s" >&2; exit 1; }
  sleep 0.5
done
psql "$KB_CLUSTER_PRIMARY_DSN" -qc "CHECKPOINT"

# The single-instance deployment: straight to the primary, no standby, the
# same pool as the cluster's instances; with named statements (the default)
# or without (what PgBouncer needs), to part that cost from PgBouncer's.
start_single() { # named_statements
  bench_config "$dir/single.yaml" "host=127.0.0.1 port=$KB_CLUSTER_PRIMARY_PORT user=postgres dbname=knowledgebase" \
    "$single" ERROR "  named_statements: $1
  max_open: 20
  max_idle: 20" "  admin_listen: 127.0.0.1:$((single + 1))"
  "$KB_BINARY" run --config "$dir/single.yaml" 2>"$out.single.log" &
  pid=$!
  local end=$((SECONDS + 60))
  until curl -fs -m 2 "http://127.0.0.1:$((single + 1))/readyz" >/dev/null; do
    [ $SECONDS -lt $end ] || { cat "$out.single.log" >&2; echo "the single instance did not start" >&2; exit 1; }
    sleep 0.2
  done
}
stop_single() {
  bench_stop "$pid"
  pid=
}

# wrk: "rps p99ms failed" (non-2xx answers and socket errors).
wrk_run() { # url, script
  wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency -s "bench/$2" "$1" >"$out.wrk" 2>&1 || true
  local rps p99 bad
  read -r rps _ p99 bad <<<"$(bench_wrk_summary "$out.wrk")"
  printf "%.0f %.1f %d\n" "${rps:-0}" "$p99" "$bad"
}

# Read transactions per database target, both instances together.
targets() {
  local p s=0 r=0
  for p in "$KB_CLUSTER_KB1_ADMIN_PORT" "$KB_CLUSTER_KB2_ADMIN_PORT"; do
    curl -s -m 5 "http://127.0.0.1:$p/metrics"
  done | awk '/^knowledgebase_db_target_transactions_total/ && /kind="read"/ {
      if ($0 ~ /target="primary"/) p += $NF; else s += $NF }
    END {printf "%d %d\n", p, s}'
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

rows=(
  "one instance, straight to PostgreSQL|http://127.0.0.1:$single|1|true"
  "one instance, straight, unnamed statements|http://127.0.0.1:$single|1|false"
  "one instance, PgBouncer, reads on the primary|http://127.0.0.1:$KB_CLUSTER_KB1_PORT|1|"
  "two instances behind nginx, reads on the primary|http://127.0.0.1:$KB_CLUSTER_NGINX_PORT|1|"
  "two instances behind nginx, reads on the standby|http://127.0.0.1:$KB_CLUSTER_NGINX_PORT|0|"
)
export KB_BENCH_PROJECTS=$projects KB_BENCH_ARTICLES=$((projects * 1000))
echo "== bench: ${secs}s per run, c=$conns, $(nproc) cores, $(date -u +%FT%TZ), load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -a read_rps create_rps
i=0
for row in "${rows[@]}"; do
  IFS='|' read -r name url primary named <<<"$row"
  [ -z "$named" ] || start_single "$named"
  read -r p0 s0 <<<"$(targets)"
  read -r rr rp99 rbad <<<"$(KB_BENCH_READ_PRIMARY=$primary wrk_run "$url" api_article_by_id.lua)"
  read -r p1 s1 <<<"$(targets)"
  read -r cr cp99 cbad <<<"$(wrk_run "$url" api_article_create.lua)"
  [ -z "$named" ] || stop_single
  read_rps[$i]=$rr
  create_rps[$i]=$cr
  if [ $i = 0 ]; then rr_ratio=1.00 cr_ratio=1.00; else rr_ratio=$(ratio "$rr" "${read_rps[0]}") cr_ratio=$(ratio "$cr" "${create_rps[0]}"); fi
  printf '%-48s read %5s rps p99 %7sms (%s) | create %5s rps p99 %7sms (%s) | failed %d/%d | cluster reads primary +%d standby +%d\n' \
    "$name" "$rr" "$rp99" "$rr_ratio" "$cr" "$cp99" "$cr_ratio" "$rbad" "$cbad" $((p1 - p0)) $((s1 - s0))
  i=$((i + 1))
done

# The database alone: the read transaction of article_by_id with pgbench at
# 8 clients: prepared statements on the primary and on the standby; unnamed
# ones (-M extended, as db.named_statements: false sends them) on the primary
# and through PgBouncer.
pgb() { # dsn, mode
  (cd /tmp && pgbench -n -M "$2" -c 8 -j 2 -T "$secs" -D articles=$((projects * 1000)) \
    -f "$OLDPWD/bench/api_pgbench_by_id.sql" "$1" 2>&1) | awk '/^tps/ {printf "%.0f", $3; exit}'
}
bouncer="host=127.0.0.1 port=$KB_CLUSTER_PGBOUNCER_PORT user=postgres dbname=knowledgebase"
echo "pgbench article_by_id transaction, c=8, tps: primary prepared $(pgb "$KB_CLUSTER_PRIMARY_DSN" prepared)," \
  "primary unnamed $(pgb "$KB_CLUSTER_PRIMARY_DSN" extended), PgBouncer unnamed $(pgb "$bouncer" extended)," \
  "standby prepared $(pgb "$KB_CLUSTER_STANDBY_DSN" prepared)"
echo "== done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
