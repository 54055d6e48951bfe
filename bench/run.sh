#!/usr/bin/env bash
# The API benchmark: a throwaway PostgreSQL cluster seeded at two sizes (20
# and 200 projects of 1,000 articles), the Release daemon, wrk and pgbench.
# Every scenario runs interleaved with its database-only reference in the
# same run and prints a ratio line. Not a test: figures depend on the machine.
#   bench/run.sh [seconds per run]
# Environment: KB_BENCH_BUILD_DIR (build-bench), KB_BENCH_PG_PORT (55599),
# KB_BENCH_SMALL / KB_BENCH_LARGE (projects: 20 / 200), KB_BENCH_IDLE (10000),
# KB_BENCH_ROUNDS (3: alternating rounds of each read and its references),
# KB_BENCH_GROWTH_ROUNDS (3: alternating rounds of the growth measure).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
secs=${1:-10}
build=${KB_BENCH_BUILD_DIR:-build-bench}
port=${KB_BENCH_PG_PORT:-55599}
small=${KB_BENCH_SMALL:-20}
large=${KB_BENCH_LARGE:-200}
idle_count=${KB_BENCH_IDLE:-10000}
bench_build "$build"
ulimit -n "$(ulimit -Hn)"

tmp=$(bench_tmp kb-bench)
pid=
pid2=
idle=
cleanup() {
  [ -n "$idle" ] && { kill "$idle" 2>/dev/null || true; }
  bench_stop "$pid"
  bench_stop "$pid2"
  scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

server_dsn=$(scripts/pg start "$tmp/pg" "$port")
http=$(bench_free_port)
dsn_of() { echo "host=$tmp/pg port=$port user=postgres dbname=kb_bench_$1"; }

config() { # database, console level
  bench_config "$tmp/config.yaml" "$(dsn_of "$1")" "$http" "$2" "" "  max_connections: 20000"
}

seed() { # projects
  psql "$server_dsn" -qc "CREATE DATABASE kb_bench_$1"
  config "$1" ERROR
  "$build/knowledgebase" migrate --config "$tmp/config.yaml" >/dev/null
  bench_seed "$(dsn_of "$1")" "$1"
}

start() { # projects, console level
  config "$1" "$2"
  "$build/knowledgebase" run --config "$tmp/config.yaml" 2>"$tmp/server.log" &
  pid=$!
  bench_wait_ready "$http" || { echo "the daemon did not start" >&2; exit 1; }
  # The pool opens its connections and prepares its statements on first use:
  # a short warm-up keeps that out of the first measured run.
  wrk -t2 -c32 -d2s -s bench/api_article_by_id.lua "http://127.0.0.1:$http" >/dev/null 2>&1 || true
}
stop() {
  bench_stop "$pid"
  pid=
}

# wrk: "rps p50ms p99ms failed" (non-2xx answers and socket errors).
wrk_run() { # connections, script
  wrk -t2 -c"$1" -d"${secs}s" --timeout 10s --latency -s "bench/$2" "http://127.0.0.1:$http" >"$tmp/wrk.out" 2>&1 || true
  bench_wrk_summary "$tmp/wrk.out"
}

# pgbench: "tps p50ms p99ms".
pgbench_run() { # clients, script, projects, extra
  rm -f "$tmp"/pgbench_log.*
  (cd "$tmp" && pgbench -n -M prepared -c "$1" -j 2 -T "$secs" -l -D projects="$3" -D articles=$(($3 * 1000)) \
    -f "$OLDPWD/bench/$2" "$(dsn_of "$3")" >"$tmp/pgbench.out" 2>&1)
  tps=$(awk '/^tps/ {print $3; exit}' "$tmp/pgbench.out")
  cat "$tmp"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk -v tps="$tps" '{a[NR]=$1} END {printf "%s %.2f %.2f\n", tps, a[int(NR*0.5)]/1000, a[int(NR*0.99)]/1000}'
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
line() { printf '%-64s %s\n' "$1" "$2"; }

# The machine's speed drifts within a minute, so a scenario and its
# references run in alternating rounds (KB_BENCH_ROUNDS, each of half the
# run time, the order reversed every other round) instead of one after the other.
# alternate KEY:COMMAND...: m[KEY.N] holds the mean over the rounds of the
# Nth field each command prints.
read_rounds=${KB_BENCH_ROUNDS:-3}
rsecs=$(((secs + 1) / 2))
declare -A m
alternate() {
  local secs=$rsecs pairs=("$@") r j i k v key out
  m=()
  for r in $(seq "$read_rounds"); do
    for ((j = 0; j < ${#pairs[@]}; j++)); do
      i=$j
      [ $((r % 2)) -eq 0 ] && i=$((${#pairs[@]} - 1 - j))
      key=${pairs[$i]%%:*}
      out=$(eval "${pairs[$i]#*:}")
      k=0
      for v in $out; do
        m[$key.$k]=$(python3 -c "print(${m[$key.$k]:-0} + $v / $read_rounds)")
        k=$((k + 1))
      done
    done
  done
}
fmt() { python3 -c "print('%.2f' % $1)"; }
means() { echo "$(fmt "${m[$1.0]}") $(fmt "${m[$1.1]}") $(fmt "${m[$1.2]}")"; }  # KEY: "rate p50 p99"

reads() { # projects; sets by_id_rps / tree_rps / pg_tree_tps for the size
  local p=$1
  export KB_BENCH_PROJECTS=$p KB_BENCH_ARTICLES=$((p * 1000))
  for c in 8 32; do
    alternate "ours:wrk_run $c api_article_by_id.lua" "prep:pgbench_run $c api_pgbench_by_id.sql $p" \
      "pipe:pgbench_run $c api_pgbench_by_id_pipelined.sql $p"
    read -r ours p50 p99 <<<"$(means ours)"
    bad=$(python3 -c "print(round(${m[ours.3]} * $read_rounds))")
    read -r prep pp50 pp99 <<<"$(means prep)"
    read -r pipe ip50 ip99 <<<"$(means pipe)"
    line "[$p projects] article_by_id c=$c: ours $ours rps (p50 ${p50}ms p99 ${p99}ms, failed $bad)" ""
    line "  pgbench prepared $prep tps (p50 ${pp50}ms p99 ${pp99}ms), pipelined $pipe tps (p50 ${ip50}ms p99 ${ip99}ms)" ""
    line "  ratio article_by_id c=$c ours/prepared" "$(ratio "$ours" "$prep")"
    line "  ratio article_by_id c=$c ours/pipelined" "$(ratio "$ours" "$pipe")"
    line "  ratio article_by_id c=$c p99 ours/prepared" "$(ratio "$p99" "$pp99")"
    [ "$c" = 32 ] && by_id_rps[$p]=$ours && pg_by_id_tps[$p]=$prep
  done
  alternate "ours:wrk_run 32 api_articles_tree.lua" "pg:pgbench_run 32 api_pgbench_tree.sql $p"
  read -r ours p50 p99 <<<"$(means ours)"
  bad=$(python3 -c "print(round(${m[ours.3]} * $read_rounds))")
  tps=$(fmt "${m[pg.0]}")
  line "[$p projects] get_articles_tree c=32: ours $ours rps (p50 ${p50}ms p99 ${p99}ms, failed $bad), pgbench $tps tps" ""
  line "  ratio get_articles_tree ours/pgbench" "$(ratio "$ours" "$tps")"
  tree_rps[$p]=$ours
  pg_tree_tps[$p]=$tps
}

tree_before() { # projects: the old statement without the covering indexes
  local p=$1
  psql "$(dsn_of "$p")" -qc "DROP INDEX articles_tree_own_idx; DROP INDEX articles_tree_published_idx"
  read -r before bp50 bp99 <<<"$(pgbench_run 32 api_pgbench_tree_before.sql "$p")"
  line "[$p projects] pgbench tree transaction: before (OR, no covering indexes) $before tps, now ${pg_tree_tps[$p]} tps" ""
  line "  ratio pgbench tree now/before" "$(ratio "${pg_tree_tps[$p]}" "$before")"
  pg_tree_before[$p]=$before
}

# Written data is flushed before measuring: the checkpoint and the kernel's
# writeback of a load would otherwise fall on the scenario that runs next.
settle() {
  psql "$server_dsn" -qc CHECKPOINT
  sync
}

declare -A by_id_rps pg_by_id_tps tree_rps pg_tree_tps pg_tree_before
echo "== seeding $small and $large projects"
seed "$small"
seed "$large"
# The creates write into a copy of the small database, so that the reads
# measured later (the growth rounds) see the data as seeded and vacuumed.
psql "$server_dsn" -qc "CREATE DATABASE kb_bench_writes TEMPLATE kb_bench_$small"
settle
echo "== bench: ${secs}s per run, $(nproc) cores, $(date -u +%FT%TZ); reads: $read_rounds alternating rounds of ${rsecs}s per side (means)"

start "$small" ERROR
reads "$small"
# The same daemon against itself in the same alternating rounds: how far a
# ratio of this run moves with the machine's drift alone.
alternate "a:wrk_run 8 api_article_by_id.lua" "b:wrk_run 8 api_article_by_id.lua"
line "[$small projects] article_by_id c=8 twice: $(fmt "${m[a.0]}") and $(fmt "${m[b.0]}") rps" ""
line "  ratio article_by_id c=8 ours/ours (the run's noise)" "$(ratio "${m[a.0]}" "${m[b.0]}")"
stop

# Creates at 32 writers, with the serialization retries counted from the log.
start writes DEBUG
for s in article_create quick_reply_create; do
  read -r ours p50 p99 bad <<<"$(wrk_run 32 "api_$s.lua")"
  retries=$(grep -c "Serialization error, retrying" "$tmp/server.log" || true)
  line "[$small projects] $s c=32: $ours rps (p99 ${p99}ms), failed $bad, serialization retries $retries" ""
  : >"$tmp/server.log"
done
stop
settle

# Memory: 256 keep-alive connections, then 10,000 idle ones beside 32 busy.
start "$small" ERROR
export KB_BENCH_PROJECTS=$small KB_BENCH_ARTICLES=$((small * 1000))
read -r base _ _ _ <<<"$(wrk_run 32 api_article_by_id.lua)"
read -r r256 _ _ bad256 <<<"$(wrk_run 256 api_article_by_id.lua)"
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
line "[$small projects] 256 connections: $r256 rps (failed $bad256), peak RSS (VmHWM)" "$((hwm / 1024)) MiB"
rss0=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
coproc IDLE { python3 bench/http_idle.py 127.0.0.1 "$http" "$idle_count"; }
idle=$IDLE_PID
read -r idle_line <&"${IDLE[0]}" || true
rss1=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
read -r busy _ _ _ <<<"$(wrk_run 32 api_article_by_id.lua)"
kill "$idle" 2>/dev/null || true
idle=
sleep 1  # the daemon closes their sessions
# Alone again once they are gone: the mean of before and after takes out
# the machine's drift over the three runs.
read -r after _ _ _ <<<"$(wrk_run 32 api_article_by_id.lua)"
alone=$(fmt "(($base + $after) / 2)")
line "  $idle_line; RSS +$(((rss1 - rss0) / 1024)) MiB; c=32 $busy rps beside them vs $alone alone ($base before, $after after)" ""
line "  ratio article_by_id with idle connections / without" "$(ratio "$busy" "$alone")"
stop

start "$large" ERROR
reads "$large"
stop

# Growth at ten times the data: both sizes in alternating rounds (a daemon
# per size, the two pgbench databases), so that a change of the machine's
# speed during the run hits both sizes alike; the figures above come minutes
# apart and can differ by more than the growth itself.
rounds=${KB_BENCH_GROWTH_ROUNDS:-3}
gsecs=$rsecs
http2=$(bench_free_port)
start_at() { # projects, port, config file; sets started
  bench_config "$3" "$(dsn_of "$1")" "$2" ERROR "" "  max_connections: 20000"
  "$build/knowledgebase" run --config "$3" 2>"$3.log" &
  started=$!
  bench_wait_ready "$2" || { echo "the daemon did not start" >&2; exit 1; }
  KB_BENCH_PROJECTS=$1 KB_BENCH_ARTICLES=$(($1 * 1000)) \
    wrk -t2 -c32 -d2s -s bench/api_article_by_id.lua "http://127.0.0.1:$2" >/dev/null 2>&1 || true
}
start_at "$small" "$http" "$tmp/small.yaml"
pid=$started
start_at "$large" "$http2" "$tmp/large.yaml"
pid2=$started
declare -A g
for r in $(seq "$rounds"); do
  for p in "$small" "$large"; do
    export KB_BENCH_PROJECTS=$p KB_BENCH_ARTICLES=$((p * 1000))
    h=$http
    [ "$p" = "$large" ] && h=$http2
    read -r v _ _ _ <<<"$(http=$h secs=$gsecs wrk_run 32 api_article_by_id.lua)"
    g[by_id_$p]=$(python3 -c "print(${g[by_id_$p]:-0} + $v)")
    read -r v _ _ _ <<<"$(http=$h secs=$gsecs wrk_run 32 api_articles_tree.lua)"
    g[tree_$p]=$(python3 -c "print(${g[tree_$p]:-0} + $v)")
    read -r v _ _ <<<"$(secs=$gsecs pgbench_run 32 api_pgbench_by_id.sql "$p")"
    g[pg_by_id_$p]=$(python3 -c "print(${g[pg_by_id_$p]:-0} + $v)")
    read -r v _ _ <<<"$(secs=$gsecs pgbench_run 32 api_pgbench_tree.sql "$p")"
    g[pg_tree_$p]=$(python3 -c "print(${g[pg_tree_$p]:-0} + $v)")
  done
done
bench_stop "$pid2"
pid2=
stop

tree_before "$small"
tree_before "$large"

echo "== growth at $((large / small))x the data (large / small), $rounds alternating rounds of ${gsecs}s at c=32"
line "  ratio growth article_by_id ours" "$(ratio "${g[by_id_$large]}" "${g[by_id_$small]}")"
line "  ratio growth article_by_id pgbench" "$(ratio "${g[pg_by_id_$large]}" "${g[pg_by_id_$small]}")"
line "  ratio growth get_articles_tree ours" "$(ratio "${g[tree_$large]}" "${g[tree_$small]}")"
line "  ratio growth get_articles_tree pgbench" "$(ratio "${g[pg_tree_$large]}" "${g[pg_tree_$small]}")"
line "  ratio growth get_articles_tree pgbench before (from the runs above)" "$(ratio "${pg_tree_before[$large]}" "${pg_tree_before[$small]}")"
