#!/usr/bin/env bash
# What one call costs the engine in figures the machine's load does not move: the instructions of
# a `POST /rpc` call (get_settings, list_agents) at one connection, counted by callgrind over a
# thousand calls after three hundred to warm up, beside the ceiling's (bench server's "ceiling":
# the audit row's commit and a bare reply), whose difference is the engine's own work; then, at 64
# connections (wrk, 5 s), the context switches and futex calls a call takes, which is where the
# time of many connections goes. Run by hand with valgrind (and perf for the second part):
# `PELLAKIN_BENCH_BUILD=build/bench bench/remote/instructions.sh`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="${PELLAKIN_BENCH_BUILD:?the bench build folder}/bench/remote/remote_bench_server"
[ -x "$bin" ] || { echo "no remote_bench_server in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 0; }
calls=${PELLAKIN_BENCH_CALLS:-1000}

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Keep-alive calls of one body, each checked to be a 200.
cat >"$work/calls.py" <<'EOF'
import http.client, sys
port, token, body, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", port)
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
for _ in range(n):
    c.request("POST", "/rpc", body, h)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"status {r.status}")
EOF

start_server() {  # [wrapper...]: the server, its port and token in $port $token
  rm -rf "$work/data" "$work/in" "$work/out"
  mkdir -m 700 "$work/data"
  mkfifo "$work/in"
  "$@" "$bin" "$work/data" <"$work/in" >"$work/out" 2>"$work/err" &
  server_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 600); do [ -s "$work/out" ] && break; sleep 0.1; done
  read -r port token <"$work/out" || { echo "the server did not start: $(cat "$work/err")"; exit 1; }
}
stop_server() {
  exec 3>&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Instructions a call, of the engine (target "engine") or of the ceiling.
count() {  # command target
  start_server valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --instr-atstart=no --dump-instr=no
  local to=$port
  if [ "$2" = ceiling ]; then
    local length
    length=$(curl -sS -X POST -H "Authorization: Bearer $token" --data "{\"cmd\":\"$1\"}" "http://127.0.0.1:$port/rpc" | wc -c)
    echo "ceiling $length" >&3
    for _ in $(seq 100); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
    to=$(tail -n 1 "$work/out")
  fi
  python3 "$work/calls.py" "$to" "$token" "{\"cmd\":\"$1\"}" 300
  callgrind_control -i on "$server_pid" >/dev/null 2>&1
  python3 "$work/calls.py" "$to" "$token" "{\"cmd\":\"$1\"}" "$calls"
  callgrind_control -i off "$server_pid" >/dev/null 2>&1
  stop_server
  callgrind_annotate "$work/cg.out" 2>/dev/null | awk -v n="$calls" '/PROGRAM TOTALS/ { gsub(",", "", $1); printf "%.0f", $1 / n }'
}

printf '%-13s %12s %12s %12s\n' command engine ceiling "own"
for cmd in get_settings list_agents; do
  engine=$(count "$cmd" engine)
  ceiling=$(count "$cmd" ceiling)
  printf '%-13s %12s %12s %12s\n' "$cmd" "$engine" "$ceiling" "$((engine - ceiling))"
done
echo "(instructions a call at one connection, over $calls calls)"

command -v perf >/dev/null && command -v wrk >/dev/null || { echo "skipped: perf or wrk is not installed"; exit 0; }
start_server
export PELLAKIN_BENCH_TOKEN=$token PELLAKIN_BENCH_BODY='{"cmd":"get_settings"}'
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
perf stat -e context-switches,syscalls:sys_enter_futex,raw_syscalls:sys_enter -p "$server_pid" -o "$work/perf.txt" &
perf_pid=$!
sleep 0.3
wrk -t4 -c64 -d5s -s "$here/rpc.lua" "http://127.0.0.1:$port/rpc" >"$work/wrk.out"
kill -INT "$perf_pid"
wait "$perf_pid" || true
requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
awk -v n="$requests" '/context-switches|sys_enter/ { gsub(",", "", $1); printf "get_settings at 64 connections: %.2f %s a call\n", $1 / n, $2 }' \
  "$work/perf.txt"
stop_server
