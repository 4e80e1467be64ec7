#!/usr/bin/env bash
# Engine overhead of one turn: `pellakin serve` with the compiled scripted claude that answers at
# once; time from send_message to the task's final event (p50 over 200 turns) less the scripted
# claude's own time, and engine CPU per turn; then the same with the tests' Python scripted claude.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
fake="$PELLAKIN_BENCH_BUILD/bench/turn_overhead/scripted_claude"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
[ -x "$fake" ] || { echo "no scripted claude in $PELLAKIN_BENCH_BUILD/bench/turn_overhead"; exit 1; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/turn_overhead.py" "$bin" "$fake" "$here/../../engine/tests/fakes/fake_claude"
