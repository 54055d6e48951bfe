#!/usr/bin/env bash
# Cost of the metrics on the article read: the same Release daemon with
# httpd.metrics on (A) and off (B) over one seeded database, one at a time in
# alternating rounds of one run (bench/compare.sh). Prints each round and the
# ratio of the totals; metrics on / off is A / B, the inverse of its last line.
#   bench/metrics_bench.sh [rounds] [seconds per round] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${KB_BENCH_BUILD_DIR:-build-bench}
bench_build "$build"
KB_COMPARE_HTTPD_A="  metrics: true" KB_COMPARE_HTTPD_B="  metrics: false" \
  bench/compare.sh "$build/knowledgebase" "$build/knowledgebase" "${1:-6}" "${2:-5}" "${3:-32}" |
  sed -e 's/\ba \([0-9.]* req\/s\)/on \1/g; s/\bb \([0-9.]* req\/s\)/off \1/g' |
  awk '/^B \/ A = / {printf "metrics on / off = %.4f %s\n", 1 / $5, substr($0, index($0, "(")); next} {print}'
