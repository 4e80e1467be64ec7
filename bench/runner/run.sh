#!/usr/bin/env bash
# An idle runner beside an idle serve: CPU time and resident memory over the same minute.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/idle.py" "$bin"
