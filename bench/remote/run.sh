#!/usr/bin/env bash
# Requests per second and p50/p99 latency of `POST /rpc get_settings` and `POST /rpc list_agents`
# (ten agents) on the remote web server, with keep-alive, at 1 and 64 connections, side by side
# with a minimal Node.js http server that checks the same device token and reads the same rows
# from the same database file per request (better-sqlite3), and at one connection a server that
# answers without any work (floor_server.cpp: the round trip itself, carrying a reply as long as
# the command's). Loopback only. Also the
# engine's CPU time per request (its whole process, from /proc) and the SQL statements one call
# runs, which the machine's load does not move. Last, what one connection can reach at all here:
# the floor's round trip plus the commit of one audit row, which every call awaits before its reply.
# The one-connection figures swing with the machine's moment more than any server differs, so they
# are three rounds of floor, engine and node one after the other, each server's figure the median
# of its rounds, the ceiling built from the floor's and the audit's medians beside them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_bench_server"
floor_bin="$PELLAKIN_BENCH_BUILD/bench/remote/remote_floor_server"
[ -x "$bin" ] && [ -x "$floor_bin" ] || { echo "no remote_bench_server or remote_floor_server in $PELLAKIN_BENCH_BUILD"; exit 1; }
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

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ask() {  # one line to the server; prints the line it answers
  local before
  before=$(wc -l <"$work/engine.out")
  echo "$1" >&3
  for _ in $(seq 500); do [ "$(wc -l <"$work/engine.out")" -gt "$before" ] && break; sleep 0.02; done
  tail -n 1 "$work/engine.out"
}
call() { curl -sS -X POST -H "Authorization: Bearer $token" --data "$1" "http://127.0.0.1:$engine_port/rpc"; }

run() {  # server port connections threads pid [seconds] [label]
  local ticks_before seconds=${6:-$duration}
  ticks_before=$(cpu_ticks "$5")
  wrk -t"$4" -c"$3" -d"${seconds}s" --latency -s "$here/rpc.lua" "http://127.0.0.1:$2/rpc" >"$work/wrk.out"
  local rps p50 p99 errors requests cpu="-"
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out")
  p50=$(sed -n 's/^ *50% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  p99=$(sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  errors=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.out")
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
  if [ "${requests:-0}" -gt 0 ]; then
    cpu=$(awk -v t="$(( $(cpu_ticks "$5") - ticks_before ))" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
      'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  fi
  printf '%-13s %-10s %6s %12s %10s %10s %8s %12s\n' "$cmd" "$1${7:+ $7}" "$3" "$rps" "$p50" "$p99" "${errors:-0}" "$cpu"
  rps_of["$cmd $1 $3"]=${rps:-0}
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# Three rounds at one connection, each server's median kept as its figure.
one_connection_rounds() {
  local round seconds=$(( duration > 4 ? duration / 2 : 2 )) floors=() engines=() nodes=()
  for round in 1 2 3; do
    run floor "$floor_port" 1 1 "$floor_pid" "$seconds" "r$round"
    floors+=("${rps_of[$cmd floor 1]}")
    run pellakin "$engine_port" 1 1 "$engine_pid" "$seconds" "r$round"
    engines+=("${rps_of[$cmd pellakin 1]}")
    run node "$node_port" 1 1 "$node_pid" "$seconds" "r$round"
    nodes+=("${rps_of[$cmd node 1]}")
  done
  rps_of["$cmd floor 1"]=$(median3 "${floors[@]}")
  rps_of["$cmd pellakin 1"]=$(median3 "${engines[@]}")
  rps_of["$cmd node 1"]=$(median3 "${nodes[@]}")
  printf '%-13s %-10s %6s %12s   (medians of the rounds: floor %s, node %s)\n' "$cmd" "pellakin" 1 \
    "${rps_of[$cmd pellakin 1]}" "${rps_of[$cmd floor 1]}" "${rps_of[$cmd node 1]}"
}
declare -A rps_of audit_of
# The commit of one audit row, measured three times beside the runs it is the limit of: one slow
# moment of the disk would otherwise move every share printed from it. Prints "wall cpu" (us) of
# the median run.
audit_median() {
  local runs=()
  for _ in 1 2 3; do runs+=("$(ask 'audit 2000')"); done
  printf '%s\n' "${runs[@]}" | sort -n -k1,1 | sed -n 2p
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-13s %-10s %6s %12s %10s %10s %8s %12s\n' command server conns "requests/s" p50 p99 non-2xx "cpu us/req"
for cmd in get_settings list_agents; do
  body="{\"cmd\":\"$cmd\"}"
  export PELLAKIN_BENCH_BODY=$body
  call "$body" >"$work/body.json"
  grep -q '"ok":true' "$work/body.json" || { echo "$cmd failed: $(cat "$work/body.json")"; exit 1; }
  start_floor "$(stat -c %s "$work/body.json")"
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
  one_connection_rounds
  audit_of[$cmd]=$(audit_median)
  run pellakin "$engine_port" 64 4 "$engine_pid"
  run node "$node_port" 64 4 "$node_pid"
  kill "$node_pid" 2>/dev/null || true
  echo "$cmd: $(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.1f", (b - a) / 100 }') SQL statements per call" \
    "(token checks, options, authorisation, command, audit row)"
done
# What one connection can reach at all: every call commits its audit row before its reply, so no
# server doing that answers faster than the floor's round trip plus that commit alone.
read -r audit_wall audit_cpu <<<"${audit_of[get_settings]}"
awk -v wall="$audit_wall" -v cpu="$audit_cpu" -v floor="${rps_of[get_settings floor 1]}" \
  -v gs="${rps_of[get_settings node 1]}" -v la="${rps_of[list_agents node 1]}" 'BEGIN {
    ceiling = 1e6 / (1e6 / floor + wall)
    printf "audit row alone: %.1f us a commit (%.1f us CPU); with the floor round trip, one connection" \
      " tops out at %.0f requests/s: %.2fx node get_settings, %.2fx node list_agents\n", wall, cpu, ceiling, ceiling / gs, ceiling / la
  }'
# Each server's share of the ceiling at one connection (the medians of the rounds), with the floor
# measured beside that command (and what its own work costs beyond the round trip and the commit, in us a call), and
# the engine beside node at 64.
for cmd in get_settings list_agents; do
  read -r audit_wall _ <<<"${audit_of[$cmd]}"
  awk -v wall="$audit_wall" -v floor="${rps_of[$cmd floor 1]}" -v cmd="$cmd" \
    -v p1="${rps_of[$cmd pellakin 1]}" -v n1="${rps_of[$cmd node 1]}" \
    -v p64="${rps_of[$cmd pellakin 64]}" -v n64="${rps_of[$cmd node 64]}" 'BEGIN {
      ceiling = 1e6 / (1e6 / floor + wall)
      printf "%s, one connection: pellakin %.0f%% of the ceiling (%.1f us a call of its own), node %.0f%% (%.1f us);" \
        " 64 connections: pellakin %.2fx node\n", cmd, 100 * p1 / ceiling, 1e6 / p1 - 1e6 / ceiling,
        100 * n1 / ceiling, 1e6 / n1 - 1e6 / ceiling, p64 / n64
    }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exec 3>&-
