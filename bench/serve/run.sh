#!/usr/bin/env bash
# Start-up of `pellakin serve`: time to the banner line and to the first HTTP answer on an empty
# data folder and on one holding 100 agents and 100,000 messages, and its idle RSS after start.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/startup.py" "$bin"
