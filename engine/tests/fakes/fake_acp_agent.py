#!/usr/bin/python3
"""A scripted agent-protocol program for tests of the engine's client.

Every line that reaches its standard input is appended, byte for byte, to $FAKE_ACP_LOG. The
script ($FAKE_ACP_SCRIPT, else the first argument, JSON) maps a method name to the actions run when that request comes:

    {"result": {...}}        answer the request with this result
    {"error": {...}}         answer it with this error object
    {"send": {...}}          write this message (a notification or a request of the agent)
    {"raw": "text"}          write this text and a line feed
    {"deep_tool_call": 5}    write a session/update tool_call whose rawInput nests arrays this deep
    {"read": 1}              wait for the next input line (the engine's answer to a request)
    {"stderr": "text"}       write to standard error
    {"shell": "command"}     run this command with /bin/sh in the working folder, its output dropped
    {"start_mcp": "name", "out": "file"}
                             start the stdio MCP server of that name that session/new or
                             session/load gave, as an agent would (its command, args and env),
                             its output and errors written to that file in the working folder
    {"mcp_client": {"node": "...", "client": ".../client.mjs", "server": "name", "calls": [...]}, "out": "file"}
                             as an MCP client of that server of the session (the official client,
                             as engine/tests/fakes/fake_agent.py runs it): lists its tools and
                             makes the calls, the client's output written to that file
    {"sleep": 0.1}           pause
    {"exit": 3}              end with this status
    {"signal": "KILL"}       end by this signal

Requests without a script get a plain answer: version 1 for initialize, the session "fake-1"
for session/new, stop reason "end_turn" for session/prompt. Notifications are only logged.
"""

import json
import os
import signal
import subprocess
import sys
import time

script = json.loads(os.environ.get("FAKE_ACP_SCRIPT") or (sys.argv[1] if len(sys.argv) > 1 else "{}"))
log_path = os.environ.get("FAKE_ACP_LOG")
session_servers = []

defaults = {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "fake-1"}}],
    "session/prompt": [{"result": {"stopReason": "end_turn"}}],
}


def write(obj_or_text):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, separators=(",", ":"))
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_line():
    line = sys.stdin.buffer.readline()
    if log_path and line:
        with open(log_path, "ab") as log:
            log.write(line)
    return line


def run(actions, request_id):
    for action in actions:
        if "result" in action:
            write({"jsonrpc": "2.0", "id": request_id, "result": action["result"]})
        elif "error" in action:
            write({"jsonrpc": "2.0", "id": request_id, "error": action["error"]})
        elif "send" in action:
            write(action["send"])
        elif "raw" in action:
            write(action["raw"])
        elif "deep_tool_call" in action:
            levels = action["deep_tool_call"]
            write('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"fake-1","update":'
                  '{"sessionUpdate":"tool_call","toolCallId":"deep","title":"Deep","rawInput":'
                  + "[" * levels + "]" * levels + "}}}")
        elif "read" in action:
            read_line()
        elif "stderr" in action:
            sys.stderr.write(action["stderr"])
            sys.stderr.flush()
        elif "shell" in action:
            subprocess.run(["/bin/sh", "-c", action["shell"]], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif "start_mcp" in action:
            server = next((m for m in session_servers if m.get("name") == action["start_mcp"]), None)
            with open(action["out"], "wb") as out:
                if server is None:
                    out.write(b"no such server\n")
                    continue
                env = dict(os.environ)
                env.update({e["name"]: e["value"] for e in server.get("env", [])})
                try:
                    subprocess.run([server["command"]] + server.get("args", []), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=out, env=env, timeout=60)
                except OSError as e:
                    out.write(("not started: %s\n" % e).encode())
        elif "mcp_client" in action:
            how = action["mcp_client"]
            server = next((m for m in session_servers if m.get("name") == how.get("server")), None)
            with open(action["out"], "wb") as out:
                if server is None or "command" not in server:
                    out.write(b"no such stdio server\n")
                    continue
                entry = {"command": server["command"], "args": server.get("args", []),
                         "env": {e["name"]: e["value"] for e in server.get("env", [])}}
                argv = [how["node"], how["client"], "--entry", json.dumps(entry), "--calls", json.dumps(how["calls"])]
                subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=300)
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            sys.exit(action["exit"])
        elif "signal" in action:
            os.kill(os.getpid(), getattr(signal, "SIG" + action["signal"]))


while True:
    line = read_line()
    if not line:
        break
    try:
        message = json.loads(line)
    except ValueError:
        continue
    method = message.get("method")
    if method is None or "id" not in message:
        continue
    if method in ("session/new", "session/load"):
        session_servers = (message.get("params") or {}).get("mcpServers") or []
    run(script.get(method, defaults.get(method, [{"error": {"code": -32601, "message": "no"}}])), message["id"])
