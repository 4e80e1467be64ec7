#!/usr/bin/env bash
# next_run_at per schedule kind and upcoming_runs over 200 routines, then cron-parser's next() on
# the same cron expressions, in New York time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe="$PELLAKIN_BENCH_BUILD/bench/routines/routines_bench"
[ -x "$exe" ] || { echo "no routines_bench in $PELLAKIN_BENCH_BUILD"; exit 1; }
export TZ=America/New_York
"$exe" --benchmark_min_time=0.2
oracle="$here/../../engine/tests/cron_oracle"
if [ -d "$oracle/node_modules/cron-parser" ] && command -v node >/dev/null; then
  node "$here/cron_next.mjs" "$(cd "$oracle" && pwd)"
else
  echo "cron-parser skipped: run scripts/setup"
fi
