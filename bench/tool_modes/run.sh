#!/usr/bin/env bash
# Whole-process time of the modes that run once per tool call: `pellakin hook` on a typical
# PreToolUse event (an allowed Bash call, about 1 KB of JSON) beside a Node.js script making the
# same decision, and `pellakin mcp` answering initialize + tools/list + tools/call against a
# stand-in engine socket (and with no engine at all).
set -euo pipefail
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
work=$(mktemp -d)
trap 'kill "${engine_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

pad=$(printf 'x%.0s' $(seq 1 820))
cat > "$work/event.json" <<JSON
{"session_id":"0b8e6f1c-5a1d-4c47-9a3e-2f6d1c9e7b10","transcript_path":"/Users/dev/.claude/projects/app/0b8e6f1c.jsonl","cwd":"/Users/dev/work/app","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"toolu_01ABCDEF","tool_input":{"command":"git status --short && ls -la src","description":"Show changes $pad"}}
JSON
cat > "$work/session.jsonl" <<'JSON'
{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":1,"method":"tools/list"}
{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":"deploy"}}}
JSON

python3 "$here/fake_engine.py" "$work/ipc.sock" & engine_pid=$!
for _ in $(seq 1 100); do [ -S "$work/ipc.sock" ] && break; sleep 0.05; done

median() { sed -n 's/.*"median": *\([0-9.e-]*\).*/\1/p' "$1" | head -1; }
# Page faults of one run: they do not depend on the machine's load, and a short-lived
# process's start-up is mostly faults (mapping and relocating its shared libraries). Counted
# with the sh that runs the command (about 60 of them here).
faults() {
  command -v perf >/dev/null || { echo "-"; return; }
  perf stat -x, -e page-faults sh -c "$1" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}' | tail -1
}
row() {  # name, command
  hyperfine --warmup "${BENCH_WARMUP:-20}" --runs "${BENCH_RUNS:-300}" -i --export-json "$work/h.json" "$2" >/dev/null 2>&1
  local m; m=$(median "$work/h.json")
  printf '%-44s %12.3f %12s\n' "$1" "$(echo "$m * 1000" | bc -l)" "$(faults "$2")"
  echo "$m" > "$work/last"
}

export MallocLargeCache=0
printf '%-44s %12s %12s\n' command "median (ms)" "page faults"
row "pellakin hook (allowed Bash, 1 KB)" "$bin hook < $work/event.json"
hook=$(cat "$work/last")
if command -v node >/dev/null; then
  row "node hook.js (same event)" "node $here/hook.js < $work/event.json"
  printf '%-44s %12.1fx\n' "node / pellakin" "$(echo "$(cat "$work/last") / $hook" | bc -l)"
fi
row "pellakin hook (restart for the allocator)" "env -u MallocLargeCache $bin hook < $work/event.json"
row "pellakin mcp (init, list, call; engine)" "$bin mcp --socket $work/ipc.sock --agent a1 < $work/session.jsonl"
row "pellakin mcp (init, list, call; no engine)" "$bin mcp --socket $work/none.sock --agent a1 < $work/session.jsonl"
