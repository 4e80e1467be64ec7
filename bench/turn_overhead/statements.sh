#!/usr/bin/env bash
# Which SQL statements the engine prepares afresh during the turn benchmark, with their count per
# turn, and how many commits that wrote a turn makes: uprobes on SQLite's prepare routine and its
# log append in the `pellakin` binary (statements taken from a connection's cache are not prepared
# again, so they do not show). Run by hand, as root, with perf installed:
# `PELLAKIN_BENCH_BUILD=build/bench bench/turn_overhead/statements.sh`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${PELLAKIN_BENCH_BUILD:?the bench build folder}" && pwd)/engine/pellakin
turns=${PELLAKIN_BENCH_TURNS:-100}
fake=$(dirname "$(dirname "$bin")")/bench/turn_overhead/scripted_claude
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
[ -x "$fake" ] || { echo "no scripted claude beside it"; exit 1; }
command -v perf >/dev/null || { echo "skipped: perf is not installed"; exit 0; }
out=$(mktemp -d)
trap 'perf probe -q -d "pkbench:*" 2>/dev/null || true; rm -rf "$out"' EXIT
perf probe -q -d "pkbench:*" 2>/dev/null || true
perf probe -q -x "$bin" 'pkbench:prepare=sqlite3LockAndPrepare sql=+0(%si):string'
# Each commit that writes appends its pages to the log once.
perf probe -q -x "$bin" 'pkbench:commit=sqlite3WalFrames'
# Recorded machine-wide: the uprobe sits in this one binary file, so only its processes are
# counted, whatever threads or re-executions the engine makes. Pairing and the agent's creation
# are counted too (a few statements).
perf record -q -a -e pkbench:prepare -e pkbench:commit -o "$out/perf.data" >/dev/null 2>&1 &
rec=$!
sleep 1
PELLAKIN_BENCH_TURNS=$turns PELLAKIN_BENCH_PYTHON_TURNS=0 python3 "$here/turn_overhead.py" "$bin" "$fake" \
  >"$out/bench.txt"
kill -INT "$rec"
wait "$rec" || true
cat "$out/bench.txt"
perf script -i "$out/perf.data" 2>/dev/null | grep -c 'pkbench:commit' |
  awk -v turns="$turns" '{ printf "%6.2f commits that wrote, per turn\n", $1 / turns }'
perf script -i "$out/perf.data" 2>/dev/null | grep -F 'sql="' | sed -E 's/.*sql="//; s/"$//' | cut -c1-100 | sort | uniq -c |
  sort -rn | awk -v turns="$turns" '{ n = $1; $1 = ""; total += n; printf "%6.2f %s\n", n / turns, $0 }
    END { printf "%6.2f statements prepared per turn in all\n", total / turns }' | sort -rn | head -60
