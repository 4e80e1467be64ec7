#!/usr/bin/env bash
# What the sandbox adds to a user's presses through a real `pellakin serve`: a whole turn, a
# Commit (and one with four trivial hooks) and the status refresh, at 100 and at 20,000 files,
# for a coding agent with the sandbox on beside the same agent with it off (serve_walls.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
fake="$PELLAKIN_BENCH_BUILD/bench/turn_overhead/scripted_claude"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
[ -x "$PELLAKIN_BENCH_BUILD/engine/pk-sandbox-exec" ] || { echo "no pk-sandbox-exec in $PELLAKIN_BENCH_BUILD/engine"; exit 1; }
[ -x "$fake" ] || { echo "no scripted claude in $PELLAKIN_BENCH_BUILD/bench/turn_overhead"; exit 1; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/serve_walls.py" "$bin" "$fake"
