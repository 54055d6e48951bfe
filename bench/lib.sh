# Pieces the benchmark scripts share; sourced from the repository root
# (". bench/lib.sh"). Not a benchmark itself.

# bench_build DIR: the Release daemon in DIR, built when it is not there yet.
bench_build() {
  [ -x "$1/knowledgebase" ] && return
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$1" --target knowledgebase -j2 >/dev/null
}

# bench_tmp NAME: a new directory under /tmp that the postgres user may enter.
bench_tmp() {
  local d
  d=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$d"
  echo "$d"
}

# bench_pg DIR PORT DATABASE: a throwaway PostgreSQL cluster in DIR (removed
# by "scripts/pg remove DIR") with DATABASE created; prints its DSN.
bench_pg() {
  local server_dsn
  server_dsn=$(scripts/pg start "$1" "$2")
  psql "$server_dsn" -qc "CREATE DATABASE $3"
  echo "host=$1 port=$2 user=postgres dbname=$3"
}

# bench_seed DSN [PROJECTS]: loads bench/api_seed.sql into DSN, then runs
# VACUUM until the visibility map covers the seeded tables. The seed's own
# VACUUM, right after the load, now and then leaves the map unset; the tree's
# index-only scans then read the heap instead (8 ms against 1.7 ms for one
# tree at 20 projects), and runs of the same code disagreed by that much.
bench_seed() {
  psql "$1" -q -o /dev/null ${2:+-v projects="$2"} -f bench/api_seed.sql
  local i
  for i in 1 2 3 4 5; do
    [ "$(psql "$1" -Atc "SELECT bool_and(relallvisible >= relpages) FROM pg_class
      WHERE relname IN ('articles', 'attachments', 'quick_replies')")" = t ] && return 0
    sleep 1
    psql "$1" -qc "VACUUM articles, attachments, quick_replies"
  done
  echo "bench: the visibility map of the seeded tables is still incomplete" >&2
}

# bench_scratch NAME: sets tmp to a new scratch directory and pid to empty;
# on every exit the daemon in $pid is stopped, the cluster in $tmp/pg and the
# directory removed.
bench_scratch() {
  tmp=$(bench_tmp "$1")
  pid=
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  bench_stop "${pid:-}"
  scripts/pg remove "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}

# bench_free_port: a TCP port on 127.0.0.1 that nothing listens on now.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_config FILE DSN HTTP_PORT [LEVEL] [DB_LINES] [HTTPD_LINES]: the
# daemon's config, console logs only (ERROR by default); the extra lines go
# into the db and httpd sections, each already indented by two spaces.
bench_config() {
  local file=$1 dsn=$2 http=$3 level=${4:-ERROR} db_lines=${5:-} httpd_lines=${6:-}
  {
    printf 'db:\n  type: pgdirect\n  connect: "%s"\n' "$dsn"
    if [ -n "$db_lines" ]; then printf '%s\n' "$db_lines"; fi
    printf 'logs:\n  console:\n    level: %s\n  file:\n    enabled: false\n' "$level"
    printf 'migrations:\n  path: %s/migrations\n' "$PWD"
    printf 'httpd:\n  listen: 127.0.0.1:%s\n' "$http"
    if [ -n "$httpd_lines" ]; then printf '%s\n' "$httpd_lines"; fi
  } >"$file"
}

# bench_wait_ready PORT: waits up to 10s for the daemon on PORT to answer an
# article read; fails when it never does.
bench_wait_ready() {
  for _ in $(seq 100); do
    curl -fs -X POST "http://127.0.0.1:$1/api/articles/article_by_id" -d '{"articleId":1}' >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# bench_wrk_summary FILE: wrk's --latency output as "rps p50ms p99ms failed"
# (failed: non-2xx answers and socket errors).
bench_wrk_summary() {
  awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec/ {rps=$2} /^ +50%/ {p50=ms($2)} /^ +99%/ {p99=ms($2)} /Non-2xx/ {bad=$NF}
    /Socket errors/ {for (i = 3; i <= NF; i++) { v = $i; sub(",", "", v); if (v ~ /^[0-9]+$/) bad += v }}
    END {printf "%s %.2f %.2f %d\n", rps, p50, p99, bad}' "$1"
}

# bench_stop PID: SIGTERM, then waits for it (nothing when PID is empty).
bench_stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
