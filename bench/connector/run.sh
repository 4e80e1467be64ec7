#!/usr/bin/env bash
# The runner's sync cycles against the scripted service, beside a bare curl in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed (scripts/setup)"; exit 0; }
command -v curl >/dev/null || { echo "skipped: curl is not installed (scripts/setup)"; exit 0; }
exec python3 "$here/cycles.py" "$bin" "$here/../../engine/tests/fakes/fake_service"
