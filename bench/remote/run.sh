#!/usr/bin/env bash
# Requests per second and p50/p99 latency of `POST /rpc get_settings` on the remote web server,
# with keep-alive, at 1 and 64 connections, side by side with a minimal Node.js http server that
# answers the same JSON body. Loopback only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_bench_server"
[ -x "$bin" ] || { echo "no remote_bench_server in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v wrk >/dev/null || { echo "skipped: wrk is not installed (scripts/setup)"; exit 0; }
command -v node >/dev/null || { echo "skipped: node is not installed"; exit 0; }
duration=${PELLAKIN_BENCH_SECONDS:-10}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The engine's server: it prints its port and a device token, and serves until its input closes.
mkfifo "$work/in"
mkdir -m 700 "$work/data"
"$bin" "$work/data" <"$work/in" >"$work/engine.out" 2>"$work/engine.err" &
pids+=($!)
exec 3>"$work/in"
for _ in $(seq 200); do [ -s "$work/engine.out" ] && break; sleep 0.05; done
read -r engine_port token <"$work/engine.out" || { echo "the server did not start: $(cat "$work/engine.err")"; exit 1; }
export PELLAKIN_BENCH_TOKEN=$token

# The same reply body for node.
curl -sS -X POST -H "Authorization: Bearer $token" --data '{"cmd":"get_settings"}' \
  "http://127.0.0.1:$engine_port/rpc" >"$work/body.json"
grep -q '"ok":true' "$work/body.json" || { echo "get_settings failed: $(cat "$work/body.json")"; exit 1; }
node "$here/node_server.js" "$work/body.json" >"$work/node.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/node.out" ] && break; sleep 0.05; done
node_port=$(head -1 "$work/node.out")

run() {  # server port connections threads
  wrk -t"$4" -c"$3" -d"${duration}s" --latency -s "$here/rpc.lua" "http://127.0.0.1:$2/rpc" >"$work/wrk.out"
  local rps p50 p99 errors
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out")
  p50=$(sed -n 's/^ *50% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  p99=$(sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  errors=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.out")
  printf '%-10s %6s %14s %10s %10s %8s\n' "$1" "$3" "$rps" "$p50" "$p99" "${errors:-0}"
}

printf '%-10s %6s %14s %10s %10s %8s\n' server conns "requests/s" p50 p99 non-2xx
for conns in 1 64; do
  threads=$([ "$conns" -eq 1 ] && echo 1 || echo 4)
  run pellakin "$engine_port" "$conns" "$threads"
  run node "$node_port" "$conns" "$threads"
done
exec 3>&-
