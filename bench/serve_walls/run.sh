#!/usr/bin/env bash
# What the sandbox adds to a user's presses through a real `pellakin serve`: a whole turn (and one
# past the 50 checkpointed tasks a chat keeps, which prunes), a
# Commit (and one with four trivial hooks) and the status refresh, at 100 and at 20,000 files,
# for a coding agent with the sandbox on beside the same agent with it off (serve_walls.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for program in engine/pellakin engine/pk-sandbox-exec bench/turn_overhead/scripted_claude; do
  [ -x "$PELLAKIN_BENCH_BUILD/$program" ] || { echo "no $program in $PELLAKIN_BENCH_BUILD"; exit 1; }
done
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/serve_walls.py" "$PELLAKIN_BENCH_BUILD/engine/pellakin" \
  "$PELLAKIN_BENCH_BUILD/bench/turn_overhead/scripted_claude"
