#!/usr/bin/env bash
# Requests per second and p50/p99 latency of `POST /rpc get_settings` and `POST /rpc list_agents`
# (ten agents) on the remote web server, with keep-alive, at 1 and 64 connections, side by side
# with a minimal Node.js http server that checks the same device token and reads the same rows
# from the same database file per request (better-sqlite3). Loopback only. Also the engine's CPU
# time per request (its threads', from /proc) and the SQL statements one call runs, which the
# machine's load does not move. Then get_settings at 64 connections beside a busy disk (below).
# At one connection, what a server could reach at all is measured beside it: the floor, a server
# that answers without any work (floor_server.cpp: the round trip itself, carrying a reply as long
# as the command's), and the ceiling, that bare server with the commit of one audit row before
# each reply, which every call awaits (the bench server's "ceiling"). The one-connection figures
# swing with the machine's moment by more than the servers differ, so one client calls all four
# in turns, a hundred calls each (paired_client.cpp), and each share is of the ceiling measured in
# the same moments, from each server's typical block of calls; 64 connections are wrk's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_bench_server"
floor_bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_floor_server"
paired_bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_paired_client"
[ -x "$bin" ] && [ -x "$floor_bin" ] && [ -x "$paired_bin" ] ||
  { echo "no remote_bench_server, remote_floor_server or remote_paired_client in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v wrk >/dev/null || { echo "skipped: wrk is not installed (scripts/setup)"; exit 0; }
command -v node >/dev/null || { echo "skipped: node is not installed"; exit 0; }
if [ ! -d "$here/node_modules/better-sqlite3" ]; then
  # Built against the system's Node.js headers: no prebuilt binary is fetched.
  (cd "$here" && npm_config_nodedir=/usr npm_config_build_from_source=true npm install --no-audit --no-fund >/dev/null 2>&1) ||
    { echo "skipped: better-sqlite3 could not be installed"; exit 0; }
fi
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
engine_pid=$!
pids+=($engine_pid)
exec 3>"$work/in"
for _ in $(seq 200); do [ -s "$work/engine.out" ] && break; sleep 0.05; done
read -r engine_port token <"$work/engine.out" || { echo "the server did not start: $(cat "$work/engine.err")"; exit 1; }
export PELLAKIN_BENCH_TOKEN=$token
# The floor answers a body as long as the command's reply: those bytes are every server's to send.
start_floor() {  # reply length
  [ -n "${floor_pid:-}" ] && kill "$floor_pid" 2>/dev/null
  rm -f "$work/floor.out"
  "$floor_bin" "$1" >"$work/floor.out" &
  floor_pid=$!
  pids+=($floor_pid)
  for _ in $(seq 100); do [ -s "$work/floor.out" ] && break; sleep 0.05; done
  floor_port=$(head -1 "$work/floor.out")
  [ -n "$floor_port" ] || { echo "the floor server did not start"; exit 1; }
}

# CPU ticks of a process, those of the bench server's ceiling thread left out.
cpu_ticks() {
  local total task
  total=$(awk '{print $14 + $15}' "/proc/$1/stat")
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = ceiling ] || continue
    total=$(( total - $(awk '{print $14 + $15}' "$task/stat") ))
  done
  echo "$total"
}
per_request_cpu() {  # ticks_before ticks_after requests
  awk -v t="$(( $2 - $1 ))" -v hz="$(getconf CLK_TCK)" -v n="$3" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'
}
ask() {  # one line to the server; prints the line it answers
  local before
  before=$(wc -l <"$work/engine.out")
  echo "$1" >&3
  for _ in $(seq 500); do [ "$(wc -l <"$work/engine.out")" -gt "$before" ] && break; sleep 0.02; done
  tail -n 1 "$work/engine.out"
}
call() { curl -sS -X POST -H "Authorization: Bearer $token" --data "$1" "http://127.0.0.1:$engine_port/rpc"; }
row() {  # command server connections requests/s p50 p99 non-2xx cpu
  printf '%-13s %-10s %6s %12s %10s %10s %8s %12s\n' "$@"
}

declare -A rps_of typical_of
run() {  # server port connections threads pid
  local ticks_before
  ticks_before=$(cpu_ticks "$5")
  wrk -t"$4" -c"$3" -d"${duration}s" --latency -s "$here/rpc.lua" "http://127.0.0.1:$2/rpc" >"$work/wrk.out"
  local rps p50 p99 errors requests cpu="-"
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out")
  p50=$(sed -n 's/^ *50% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  p99=$(sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  errors=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.out")
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
  [ "${requests:-0}" -gt 0 ] && cpu=$(per_request_cpu "$ticks_before" "$(cpu_ticks "$5")" "$requests")
  row "$cmd" "$1" "$3" "$rps" "$p50" "$p99" "${errors:-0}" "$cpu"
  rps_of["$cmd $1 $3"]=${rps:-0}
}
# The four servers at one connection, in turns.
one_connection() {
  local engine_before floor_before node_before name typical p50 p99 calls cpu
  engine_before=$(cpu_ticks "$engine_pid")
  floor_before=$(cpu_ticks "$floor_pid")
  node_before=$(cpu_ticks "$node_pid")
  "$paired_bin" "$duration" "$token" "$body" floor="$floor_port" ceiling="$ceiling_port" \
    pellakin="$engine_port" node="$node_port" >"$work/paired.out"
  while read -r name typical p50 p99 calls; do
    case $name in
      floor) cpu=$(per_request_cpu "$floor_before" "$(cpu_ticks "$floor_pid")" "$calls") ;;
      pellakin) cpu=$(per_request_cpu "$engine_before" "$(cpu_ticks "$engine_pid")" "$calls") ;;
      node) cpu=$(per_request_cpu "$node_before" "$(cpu_ticks "$node_pid")" "$calls") ;;
      *) cpu="-" ;;
    esac
    # Every call was a 200: the client stops at any other answer.
    row "$cmd" "$name" 1 "$(awk -v t="$typical" 'BEGIN { printf "%.2f", 1e6 / t }')" "${p50}us" "${p99}us" 0 "$cpu"
    typical_of["$cmd $name"]=$typical
  done <"$work/paired.out"
}

# get_settings at 64 connections without and with a neighbour that writes to the same disk and
# syncs it (dd conv=fsync in a loop, as another program's saves do): every call awaits the commit
# of its audit row, which a busy disk must not hold up. p50, p99 and the slowest call, the Node
# peer beside; `max` is what a stall of every connection at once shows in.
latency_row() {  # server neighbour
  local p50 p99 max
  p50=$(sed -n 's/^ *50% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  p99=$(sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  max=$(awk '$1 == "Latency" { print $4; exit }' "$work/wrk.out")
  printf '%-13s %-10s %6s %-10s %10s %10s %10s\n' get_settings "$1" 64 "$2" "$p50" "$p99" "$max"
}
beside_a_busy_disk() {
  local server port neighbour_pid
  printf '%-13s %-10s %6s %-10s %10s %10s %10s\n' command server conns neighbour p50 p99 max
  for server in pellakin node; do
    port=$engine_port
    [ $server = node ] && port=$node_port
    wrk -t4 -c64 -d"${duration}s" --latency -s "$here/rpc.lua" "http://127.0.0.1:$port/rpc" >"$work/wrk.out"
    latency_row $server none
    # Beside the database, on the same file system.
    rm -f "$work/neighbour.stop"
    (while [ ! -e "$work/neighbour.stop" ]; do
      dd if=/dev/zero of="$work/data/neighbour" bs=1M count=64 conv=fsync 2>/dev/null
    done) &
    neighbour_pid=$!
    pids+=($neighbour_pid)
    sleep 1  # its first sync under way
    wrk -t4 -c64 -d"${duration}s" --latency -s "$here/rpc.lua" "http://127.0.0.1:$port/rpc" >"$work/wrk.out"
    touch "$work/neighbour.stop"
    wait "$neighbour_pid" 2>/dev/null || true
    rm -f "$work/data/neighbour"
    latency_row $server "dd fsync"
  done
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
row command server conns "requests/s" p50 p99 non-2xx "cpu us/req"
for cmd in get_settings list_agents; do
  body="{\"cmd\":\"$cmd\"}"
  export PELLAKIN_BENCH_BODY=$body
  call "$body" >"$work/body.json"
  grep -q '"ok":true' "$work/body.json" || { echo "$cmd failed: $(cat "$work/body.json")"; exit 1; }
  reply_length=$(stat -c %s "$work/body.json")
  start_floor "$reply_length"
  ceiling_port=$(ask "ceiling $reply_length")
  [ "$ceiling_port" -gt 0 ] 2>/dev/null || { echo "the ceiling server did not start"; exit 1; }
  # SQL statements of one call, over 100 calls.
  s0=$(ask statements)
  for _ in $(seq 100); do call "$body" >/dev/null; done
  s1=$(ask statements)
  node "$here/node_server.js" "$work/data/pellakin.sqlite3" >"$work/node.out" &
  node_pid=$!
  pids+=($node_pid)
  for _ in $(seq 100); do [ -s "$work/node.out" ] && break; sleep 0.05; done
  node_port=$(head -1 "$work/node.out")
  [ -n "$node_port" ] || { echo "the node server did not start"; exit 1; }
  curl -sS -X POST -H "Authorization: Bearer $token" --data "$body" "http://127.0.0.1:$node_port/rpc" | grep -q '"ok":true' ||
    { echo "the node server failed $cmd"; exit 1; }
  one_connection
  run pellakin "$engine_port" 64 4 "$engine_pid"
  run node "$node_port" 64 4 "$node_pid"
  [ "$cmd" = get_settings ] && beside_a_busy_disk
  kill "$node_pid" 2>/dev/null || true
  echo "$cmd: $(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.1f", (b - a) / 100 }') SQL statements per call" \
    "(token checks, options, authorisation, command, audit row)"
done
# Each server's share of the ceiling at one connection, measured in the same moments, what its
# own work costs beyond the round trip and the commit (us a call), and the engine beside node at 64.
for cmd in get_settings list_agents; do
  awk -v floor="${typical_of[$cmd floor]}" -v ceiling="${typical_of[$cmd ceiling]}" -v cmd="$cmd" \
    -v p1="${typical_of[$cmd pellakin]}" -v n1="${typical_of[$cmd node]}" \
    -v p64="${rps_of[$cmd pellakin 64]}" -v n64="${rps_of[$cmd node 64]}" 'BEGIN {
      printf "%s, one connection: the round trip %.1f us, the audit commit %.1f us, so at most %.0f requests/s;" \
        " pellakin %.0f%% of that ceiling (%.1f us a call of its own), node %.0f%% (%.1f us);" \
        " 64 connections: pellakin %.2fx node\n", cmd, floor, ceiling - floor, 1e6 / ceiling,
        100 * ceiling / p1, p1 - ceiling, 100 * ceiling / n1, n1 - ceiling, p64 / n64
    }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exec 3>&-
