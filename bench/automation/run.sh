#!/usr/bin/env bash
# Requests per second and p50/p99 latency of `GET /v1/agents` (ten listed agents) and
# `GET /v1/tasks/{id}` (a finished task with its answer) on the automation API of a real
# `pellakin serve`, at 1 and 64 connections, beside a minimal Node.js http server answering the
# same bodies with the same headers. Both close the connection after each reply, as the API does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
for tool in wrk node sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup)"; exit 0; }
done
duration=${PELLAKIN_BENCH_SECONDS:-10}

. "$(dirname "$0")/../work_folder.sh"
data="$work/data"

# The database (made by the host command), ten agents on the API's list and one finished task.
"$bin" serve automation on --data-dir "$data" >/dev/null
sqlite3 "$data/pellakin.sqlite3" <<'SQL'
.timeout 5000
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)
  SELECT 'bench-' || i, 'Agent ' || i, 'claude', '/tmp', 0, 'idle', i FROM n;
INSERT INTO messages (agent_id, role, content, created_at) VALUES ('bench-0', 'assistant', 'The report is ready.', 5);
INSERT INTO tasks (agent_id, prompt, status, created_at, duration_ms, cost_usd) VALUES ('bench-0', 'report', 'done', 4, 1234, 0.0125);
INSERT INTO task_answers (task_id, message_id) VALUES (last_insert_rowid(), (SELECT max(id) FROM messages));
INSERT OR REPLACE INTO settings (key, value) SELECT 'automationAgents', json_group_array(id) FROM agents;
SQL
task_id=$(sqlite3 "$data/pellakin.sqlite3" "SELECT max(id) FROM tasks")

"$bin" serve --port 0 --data-dir "$data" >"$work/serve.out" 2>"$work/serve.err" &
engine_pid=$!
pids+=($engine_pid)
for _ in $(seq 400); do [ -s "$data/automation/url" ] && [ -s "$work/serve.out" ] && break; sleep 0.05; done
[ -s "$data/automation/url" ] || { echo "the API did not start: $(cat "$work/serve.err")"; exit 1; }
url=$(cat "$data/automation/url")
token=$(cat "$data/automation/token")
engine_port=${url##*:}

curl -sS -H "Authorization: Bearer $token" "$url/v1/agents" >"$work/agents.json"
curl -sS -H "Authorization: Bearer $token" "$url/v1/tasks/$task_id" >"$work/task.json"
grep -q '"answer":"The report is ready."' "$work/task.json" || { echo "the task read failed: $(cat "$work/task.json")"; exit 1; }
node "$here/node_server.js" "$work/agents.json" "$work/task.json" >"$work/node.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/node.out" ] && break; sleep 0.05; done
node_port=$(head -1 "$work/node.out")

run() {  # label server port path connections threads
  wrk -t"$6" -c"$5" -d"${duration}s" --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$3$4" >"$work/wrk.out"
  local rps p50 p99 errors
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out")
  p50=$(sed -n 's/^ *50% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  p99=$(sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p' "$work/wrk.out")
  errors=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$work/wrk.out")
  printf '%-16s %-10s %6s %12s %10s %10s %8s\n' "$1" "$2" "$5" "$rps" "$p50" "$p99" "${errors:-0}"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %-10s %6s %12s %10s %10s %8s\n' route server conns "requests/s" p50 p99 non-2xx
for route in /v1/agents "/v1/tasks/$task_id"; do
  label=${route%/*}; [ "$route" = /v1/agents ] && label=/v1/agents || label="/v1/tasks/{id}"
  for conns in 1 64; do
    threads=$([ "$conns" -eq 1 ] && echo 1 || echo 4)
    run "$label" pellakin "$engine_port" "$route" "$conns" "$threads"
    run "$label" node "$node_port" "$route" "$conns" "$threads"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
