#!/usr/bin/env bash
# Whole-process time of the modes that run once per tool call: `pellakin hook` on a typical
# PreToolUse event (an allowed Bash call, about 1 KB of JSON) beside a Node.js script making the
# same decision, and `pellakin mcp` answering initialize + tools/list + tools/call against a real
# engine (bench/tool_modes/mcp_engine.cpp: its ipc.sock with the bridge-token check on, the
# bridge started with a run's token from the launch code) and with no engine at all. The rows
# run in turns, so the machine's load falls on all of them alike.
set -euo pipefail
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
engine="$PELLAKIN_BENCH_BUILD/bench/tool_modes/tool_modes_engine"
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; wait "${engine_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

pad=$(printf 'x%.0s' $(seq 1 820))
cat > "$work/event.json" <<JSON
{"session_id":"0b8e6f1c-5a1d-4c47-9a3e-2f6d1c9e7b10","transcript_path":"/Users/dev/.claude/projects/app/0b8e6f1c.jsonl","cwd":"/Users/dev/work/app","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"toolu_01ABCDEF","tool_input":{"command":"git status --short && ls -la src","description":"Show changes $pad"}}
JSON
cat > "$work/session.jsonl" <<'JSON'
{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":1,"method":"tools/list"}
{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_agents","arguments":{}}}
JSON

# Both hooks answer an allowed call with nothing at all.
for out in "$(MallocLargeCache=0 "$bin" hook < "$work/event.json")" \
           "$(node "$here/hook.js" < "$work/event.json")"; do
  [ -z "$out" ] || { echo "a hook did not allow the call: $out"; exit 1; }
done

mcp_rows=""
if [ -x "$engine" ]; then
  mkfifo "$work/hold"
  "$engine" "$work/entry" < "$work/hold" & engine_pid=$!
  exec 3> "$work/hold"
  for _ in $(seq 1 200); do [ -s "$work/entry" ] && break; sleep 0.05; done
  token=$(tail -n 1 "$work/entry")
  mcp_args=$(head -n -1 "$work/entry" | python3 -c 'import json,sys; print(json.dumps([l.rstrip("\n") for l in sys.stdin]))')
  answer=$(PELLAKIN_BRIDGE_TOKEN="$token" MallocLargeCache=0 \
    "$bin" $(head -n -1 "$work/entry") < "$work/session.jsonl" | tail -n 1)
  case "$answer" in
    *'"isError":false'*Bo*|*Bo*'"isError":false'*) ;;
    *) echo "the bridge's tool call failed against the engine: $answer"; exit 1 ;;
  esac
  mcp_rows=$(cat <<ROW
    ,{"name": "pellakin mcp (init, list, call; engine)", "stdin": "$work/session.jsonl",
     "env": {"MallocLargeCache": "0", "PELLAKIN_BRIDGE_TOKEN": "$token"},
     "argv": $(python3 -c 'import json,sys; print(json.dumps([sys.argv[1]] + json.loads(sys.argv[2])))' "$bin" "$mcp_args")}
ROW
)
fi

cat > "$work/spec.json" <<JSON
{"runs": ${BENCH_RUNS:-200}, "warmup": ${BENCH_WARMUP:-10},
 "rows": [
  {"name": "pellakin hook (allowed Bash, 1 KB)", "stdin": "$work/event.json",
   "env": {"MallocLargeCache": "0"}, "argv": ["$bin", "hook"]},
  {"name": "node hook.js (same event)", "stdin": "$work/event.json",
   "argv": ["$(command -v node)", "$here/hook.js"]},
  {"name": "pellakin hook (restart for the allocator)", "stdin": "$work/event.json",
   "env": {"MallocLargeCache": null}, "argv": ["$bin", "hook"]}
  $mcp_rows
  ,{"name": "pellakin mcp (init, list, call; no engine)", "stdin": "$work/session.jsonl",
   "env": {"MallocLargeCache": "0"}, "argv": ["$bin", "mcp", "--socket", "$work/none.sock", "--agent", "a1"]}
 ],
 "ratios": [["pellakin hook (allowed Bash, 1 KB)", "node hook.js (same event)", "node / pellakin hook"]]}
JSON
python3 "$here/timing.py" "$work/spec.json"
# What the loader maps before main: optimised builds link the dependencies' archives, and the
# X keyboard libraries are opened by `keymap` alone.
echo "shared libraries of pellakin: $(ldd "$bin" | awk '$1 !~ /vdso|ld-linux/ {print $1}' | tr '\n' ' ')"
