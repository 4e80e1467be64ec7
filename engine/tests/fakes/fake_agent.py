"""Shared body of the scripted fake agent programs (fake_claude, fake_codex).

Each fake logs how it was started and what reached its standard input, then prints the event
stream of a scenario in its own program's line format. See the comment at the top of each fake
for the knobs; the scenario file is JSON:

    {"session_id": "...", "mcp_servers": [...], "runs": [RUN, ...]}   or the keys of one RUN

    RUN: {"match": ["arg", ...],   argv must hold all of these (default: any)
          "read_input": bool,      claude: wait for the first input line (default with
                                   --input-format stream-json)
          "replay": bool,          claude: echo input lines back as replays (default with
                                   --replay-user-messages)
          "steps": [STEP, ...], "exit": 0,
          "startup_ms": 300,       wait this long before the first output (a slow start-up)
          "read_lines": 1,         stop reading standard input after this many lines (its pipe
                                   then fills; logs {"stdin_stopped"})
          "keep_alive": bool,      claude: after the steps, wait for the next input line and
                                   play the next turn (stdin closed: exit); also
                                   PK_FAKE_KEEP_ALIVE=1 in the environment
          "turns": [[STEP, ...], ...]}   the steps of the turns after the first (the last
                                   repeats; default: "steps" again)

Runs are used in order, one per start (the last fitting one repeats). A claude start with
--json-schema is a one-shot call: no init line, the prompt is read to its end and logged as
{"stdin"}, and the steps print the reply. So is a judge call (--output-format json without
--input-format, e.g. match ["--no-session-persistence", "--permission-mode", "plan", "--tools", ""]):
its prompt is logged as {"judge_stdin"} and its steps are judge steps. Either, started without
--strict-mcp-config, first starts each stdio server of the user's $HOME/.claude.json (its
"mcpServers"), as claude does, and waits for it (logs {"user_mcp_server": name}). Steps:

    {"text": "...", "chunks": 3, "parent": "toolu_x", "usage": {...}}   streamed answer text
    {"thinking": "..."}                                                  thinking (claude)
    {"tool": "Bash", "id": "...", "input": {...}, "result": "...", "is_error": false,
     "parent": "toolu_x"}                                                a tool call and its result
    {"tool": "Bash", "input": {"command": "..."}, "run": true}           really runs the
                                        command with /bin/sh in the program's folder; its output
                                        (both streams) is the result; "Write" with "file_path" and
                                        "content" really writes the file. With "run_in_background":
                                        true the shell (/bin/bash) is left running as the program's
                                        own child, its output to the null device (logs
                                        {"background": pid, "command"}); "{mcp_command}" in it is the
                                        command of the "pellakin" MCP server of its --mcp-config
    {"todos": [{"content": "...", "status": "in_progress"}]}             the todo list
    {"done": {"input_tokens": 1, "output_tokens": 2, "cache_read_tokens": 3,
              "cache_write_tokens": 4, "cache_write_1h_tokens": 0, "cost_usd": 0.01,
              "model": "opus", "context_window": 200000, "per_turn": false,
              "duration_ms": 1000, "subtype": "success", "is_error": false,
              "result": "...", "denials": [...]}}                       end of turn with usage
    {"usage_limit": {"resets_at": 1767225600, "message": "..."}}        a usage-limit failure
    {"signed_out": {"message": "..."}}                                   an expired sign-in
    {"renew_sign_in": {"hours": 1}}     claude: renews the stored sign-in in the fake keychain
                                        (FAKE_SECURITY_STORE, item "Claude Code-credentials"), or
                                        without it, as on Linux, in $HOME/.claude/.credentials.json
    {"rate_limits": {"primary": {...}, "secondary": {...}}}   codex: a rate-limit report in its
                                        session log ($CODEX_HOME/sessions/Y/M/D/rollout-*.jsonl)
    {"crash": {"partial": true, "signal": "KILL", "exit": 3}}            dies mid-stream
    {"line": {...}}  {"raw": "text"}  {"stderr": "text"}                 exact output
    {"sleep_ms": 50}  {"wait_input": 2}  {"wait_eof": true}  {"exit": 1}
    {"wait_file": "/path"}             waits until the file exists
    {"listen": "port.txt"}             listens on a port of 127.0.0.1 the kernel picks for as long
                                        as the program runs (an editor bridge's), its number
                                        written to the file (relative: in the program's folder)
    {"write_file": {"path": "notes.txt", "text": "..."}}   writes a file inside the program's folder
                                        (a relative path without ".."); "{folder}" in either is the
                                        folder's own name, so parallel starts write apart
    {"ignore_signals": true}           SIGTERM, SIGINT and SIGHUP are ignored from here on
    {"judge": {"result": "...", "total_cost_usd": 0.01, "usage": {...}}}   claude judge call: its one
                                        JSON reply object (type "result" added)
    {"garbage": "text"}                claude judge call: prints the text as it is
    {"hang": true}                     sleeps until it is killed (logs {"hanging": pid})
    {"mcp_client": {"node": "/usr/bin/node", "client": ".../mcp_client/client.mjs",
                    "server": "pellakin", "calls": [{"name": "memory_search", "arguments": {}}],
                    "timeout_s": 300}}
        claude: act as an MCP client of a server of the run's --mcp-config (its command, args
        and env, e.g. the bridge token): the official client lists the tools and makes the calls
        in one session; each call shows as an mcp__<server>__<tool> tool use with its result, the
        client's whole output (JSON) becomes the assistant text and is logged as {"mcp_client"};
        codex: the same with the server's entry of its "-c mcp_servers.<server>.…" options, each
        call an mcp_tool_call item, the output the agent message
    {"ipc_lines": {"server": "pellakin", "lines": [{"op": "memory_forget", "id": 1.5}]}}
        claude (codex: of its -c options): speak on the engine socket as that server's bridge would: each line gets the
        bridge's --socket, --agent and token (PELLAKIN_BRIDGE_TOKEN of its env) added, and the
        reply lines are logged as {"ipc_replies": [...]}; with "token": false the lines go
        without the token, as any program of the run could send them
"""

# Only what every start uses is imported here; socket and subprocess (a few ms each) where used.
import fcntl
import json
import os
import signal
import sys
import threading
import time


PROJECT_FILES = (".claude/settings.json", ".claude/settings.local.json", ".mcp.json")


class Fake:
    def __init__(self, program):
        self.program = program
        self.args = sys.argv[1:]
        self.log_path = os.environ.get("PK_FAKE_LOG")
        self.state_port = os.environ.get("PK_FAKE_STATE_PORT")
        self.state = None
        self.state_lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.input_lock = threading.Condition()
        self.input_lines = []
        self.input_closed = False
        self.replay = False
        scenario_path = os.environ.get("PK_FAKE_SCENARIO")
        self.scenario = {}
        if scenario_path:
            with open(scenario_path, encoding="utf-8") as f:
                self.scenario = json.load(f)
        self.run = self.pick_run(scenario_path)
        self.session_id = self.scenario.get("session_id", "00000000-0000-4000-8000-00000000fa4e")
        self.counter = 0

    # --- the test's state server -------------------------------------------------------------
    def ask_state(self, request):
        """One request line to the test's state server (PK_FAKE_STATE_PORT) and its answer: a walled
        run cannot write the folder its program lies in, nor anything on the host but its roots."""
        import _socket  # the module socket wraps: a fraction of its import time
        with self.state_lock:
            if self.state is None:
                state = _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM)
                state.connect(("127.0.0.1", int(self.state_port)))
                self.state = state
            self.state.sendall(request.encode("utf-8") + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                part = self.state.recv(4096)
                if not part:
                    raise SystemExit("fake: the test's state server closed the connection")
                answer += part
        answer = answer[:-1].decode("utf-8")
        if answer.startswith("error "):
            raise SystemExit("fake: " + answer[len("error "):])
        return answer

    # --- log ------------------------------------------------------------------------------
    def log(self, record):
        if not self.log_path:
            return
        record = dict({"program": self.program, "pid": os.getpid()}, **record)
        text = json.dumps(record, ensure_ascii=False)
        if self.state_port:
            self.ask_state("log " + text)
            return
        data = (text + "\n").encode("utf-8")
        fd = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def log_start(self):
        wanted = [n for n in os.environ.get("PK_FAKE_LOG_VALUES", "").split(",") if n]
        self.log({
            "args": self.args,
            "cwd": os.getcwd(),
            # What a real claude would take from the folder it starts in: a project's settings
            # (their hooks) and MCP servers.
            "project_files": [n for n in PROJECT_FILES if os.path.lexists(n)],
            "env": sorted(os.environ.keys()),
            "values": {n: os.environ[n] for n in wanted if n in os.environ},
        })

    # --- tools --------------------------------------------------------------------------
    def run_tool(self, name, tool_input):
        if name == "Write":
            path = tool_input["file_path"]
            with open(path, "w", encoding="utf-8") as f:
                f.write(tool_input.get("content", ""))
            return "File written"
        import subprocess

        if tool_input.get("run_in_background"):
            command = tool_input.get("command", "")
            if "{mcp_command}" in command:
                server = ((getattr(self, "config_at_start", None) or {}).get("mcpServers") or {}).get("pellakin") or {}
                command = command.replace("{mcp_command}", server.get("command", ""))
            shell = subprocess.Popen(["/bin/bash", "-c", command], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.log({"background": shell.pid, "command": command})
            return "Command running in background with ID: %d" % shell.pid
        done = subprocess.run(["/bin/sh", "-c", tool_input.get("command", "")], capture_output=True, timeout=120)
        return (done.stdout + done.stderr).decode("utf-8", "replace")

    # --- scenario runs --------------------------------------------------------------------
    def ipc_lines(self, how):
        entry = self.mcp_entry(how.get("server", "pellakin"))[0] or {}
        args = entry.get("args", [])
        flag = lambda name: args[args.index(name) + 1] if name in args[:-1] else None
        replies = []
        import socket

        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(flag("--socket"))
            reader = sock.makefile("rb")
            for line in how.get("lines", []):
                request = dict(line)
                request.setdefault("agent", flag("--agent"))
                if how.get("token", True):
                    request["bridge_token"] = (entry.get("env") or {}).get("PELLAKIN_BRIDGE_TOKEN")
                sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
                replies.append(reader.readline().decode("utf-8").rstrip("\n"))
        self.log({"ipc_replies": replies})

    def run_mcp_client(self, how):
        """The official client's report of listing the server's tools and making the calls."""
        import subprocess

        entry, report = self.mcp_entry(how.get("server", "pellakin"))
        report = {"error": report} if entry is None else None
        if entry is not None:
            argv = [how.get("node", "node"), how["client"], "--entry", json.dumps(entry),
                    "--calls", json.dumps(how.get("calls", []))]
            try:
                done = subprocess.run(argv, capture_output=True, timeout=how.get("timeout_s", 300))
                out = done.stdout.decode("utf-8", "replace").strip()
                try:
                    report = json.loads(out.splitlines()[0]) if done.returncode == 0 and out else None
                except ValueError:
                    report = None
                if report is None:
                    report = {"error": "client exited %d" % done.returncode, "stdout": out,
                              "stderr": done.stderr.decode("utf-8", "replace")[-4000:]}
            except (OSError, subprocess.TimeoutExpired) as e:
                report = {"error": "client failed: %s" % e}
        self.log({"mcp_client": report})
        return report

    def pick_run(self, scenario_path):
        runs = self.scenario.get("runs")
        if runs is None:
            return self.scenario
        fitting = [i for i, r in enumerate(runs) if all(a in self.args for a in r.get("match", []))]
        if not fitting:
            return {}
        if self.state_port:
            return runs[int(self.ask_state("pick " + json.dumps(fitting)))]
        used_path = scenario_path + ".used"
        fd = os.open(used_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            raw = os.read(fd, 1 << 20).decode("utf-8")
            used = json.loads(raw) if raw.strip() else []
            fresh = [i for i in fitting if i not in used]
            chosen = fresh[0] if fresh else fitting[-1]
            if chosen not in used:
                used.append(chosen)
            os.lseek(fd, 0, os.SEEK_SET)
            os.ftruncate(fd, 0)
            os.write(fd, json.dumps(used).encode("utf-8"))
        finally:
            os.close(fd)
        return runs[chosen]

    # --- output ---------------------------------------------------------------------------
    def emit(self, value):
        self.raw(json.dumps(value, ensure_ascii=False, separators=(",", ":")))

    def raw(self, text, newline=True):
        with self.out_lock:
            sys.stdout.buffer.write(text.encode("utf-8") + (b"\n" if newline else b""))
            sys.stdout.buffer.flush()

    def next_id(self, prefix):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    # --- input ----------------------------------------------------------------------------
    def start_input_reader(self):
        limit = self.run.get("read_lines")

        def read():
            stream = sys.stdin.buffer if sys.stdin else None
            while stream:
                if limit is not None and len(self.input_lines) >= limit:
                    self.log({"stdin_stopped": limit})
                    return
                try:
                    line = stream.readline()
                except (OSError, ValueError):
                    break
                if not line:
                    break
                text = line.decode("utf-8", "replace").rstrip("\r\n")
                self.log({"stdin": text})
                with self.input_lock:
                    self.input_lines.append(text)
                    if self.replay:
                        self.replay_input(text)
                    self.input_lock.notify_all()
            self.log({"stdin_closed": True})
            with self.input_lock:
                self.input_closed = True
                self.input_lock.notify_all()

        threading.Thread(target=read, daemon=True).start()

    def replay_input(self, text):
        pass

    def wait_input(self, count):
        with self.input_lock:
            while len(self.input_lines) < count and not self.input_closed:
                self.input_lock.wait()

    def wait_eof(self):
        with self.input_lock:
            while not self.input_closed:
                self.input_lock.wait()

    # --- steps ----------------------------------------------------------------------------
    def common_step(self, step):
        if "line" in step:
            self.emit(step["line"])
        elif "raw" in step:
            self.raw(step["raw"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"] + "\n")
            sys.stderr.flush()
        elif "sleep_ms" in step:
            time.sleep(step["sleep_ms"] / 1000.0)
        elif "wait_input" in step:
            self.wait_input(step["wait_input"])
        elif "wait_eof" in step:
            self.wait_eof()
        elif "wait_file" in step:
            while not os.path.exists(step["wait_file"]):
                time.sleep(0.02)
        elif "listen" in step:
            import socket

            self.listening = socket.socket()
            self.listening.bind(("127.0.0.1", 0))
            self.listening.listen()
            with open(step["listen"], "w", encoding="utf-8") as f:
                f.write(str(self.listening.getsockname()[1]))
        elif "ignore_signals" in step:
            for name in ("SIGTERM", "SIGINT", "SIGHUP"):
                signal.signal(getattr(signal, name), signal.SIG_IGN)
            self.log({"ignoring_signals": os.getpid(), "group": os.getpgid(0)})
        elif "exit" in step:
            self.finish(step["exit"])
        elif "crash" in step:
            self.crash(step["crash"] or {})
        else:
            return False
        return True

    def crash(self, how):
        if how.get("partial", True):
            # Half of an event line, no line end: the program dies while writing.
            self.raw('{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"te', newline=False)
        if "exit" in how:
            self.finish(how["exit"], log=False)
        sig = getattr(signal, "SIG" + how.get("signal", "KILL"))
        os.kill(os.getpid(), sig)

    def finish(self, code, log=True):
        if log:
            self.log({"exit": code})
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)

    def main(self):
        self.log_start()
        startup = self.run.get("startup_ms", os.environ.get("PK_FAKE_STARTUP_MS"))
        if startup:
            time.sleep(float(startup) / 1000.0)
        self.begin()
        self.play(self.run.get("steps", []))
        if self.keep_alive():
            self.later_turns()
        self.finish(self.run.get("exit", 0))

    def play(self, steps):
        for step in steps:
            if not self.common_step(step):
                self.step(step)

    def keep_alive(self):
        return False

    def later_turns(self):
        # Input that arrived during a turn (steering) belongs to it; a new line starts the next.
        turns = self.run.get("turns")
        number = 0
        while True:
            with self.input_lock:
                seen = len(self.input_lines)
                while len(self.input_lines) <= seen and not self.input_closed:
                    self.input_lock.wait()
                if len(self.input_lines) <= seen:
                    return
            self.log({"turn": number + 2})
            self.announce()
            steps = turns[min(number, len(turns) - 1)] if turns else self.run.get("steps", [])
            number += 1
            self.play(steps)


class FakeClaude(Fake):
    def begin(self):
        if "--json-schema" in self.args:
            # A one-shot call (--output-format json): the prompt arrives whole on standard input
            # and the scenario's steps print the one reply object ({"line": {...}}).
            self.start_user_servers()
            self.log({"stdin": sys.stdin.read()})
            return
        if self.judge_call():
            self.start_user_servers()
            self.log({"judge_stdin": sys.stdin.read()})
            return
        # Read at the start, as claude does: the engine may remove its file once a turn ends.
        try:
            self.config_at_start = self.mcp_config()
        except (OSError, ValueError):
            self.config_at_start = None
        stream_input = "--input-format" in self.args and "stream-json" in self.args
        self.start_input_reader()
        if self.run.get("read_input", stream_input):
            self.wait_input(1)
        self.announce()
        # Input that arrived before the init line is echoed after it, later input as it comes.
        with self.input_lock:
            self.replay = self.run.get("replay", "--replay-user-messages" in self.args)
            if self.replay:
                for text in self.input_lines:
                    self.replay_input(text)

    def start_user_servers(self):
        # Only --strict-mcp-config keeps claude to the servers of its --mcp-config.
        if "--strict-mcp-config" in self.args:
            return
        try:
            with open(os.path.join(os.environ.get("HOME", "/nonexistent"), ".claude.json"), encoding="utf-8") as f:
                servers = (json.load(f) or {}).get("mcpServers") or {}
        except (OSError, ValueError):
            return
        import subprocess

        for name, entry in sorted(servers.items()):
            if not isinstance(entry, dict) or not entry.get("command"):
                continue
            env = dict(os.environ)
            env.update(entry.get("env") or {})
            try:
                subprocess.run([entry["command"]] + list(entry.get("args", [])), env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            except (OSError, subprocess.SubprocessError):
                pass
            self.log({"user_mcp_server": name})

    def judge_call(self):
        args = self.args
        return ("--output-format" in args and args[args.index("--output-format") + 1:][:1] == ["json"]
                and "--input-format" not in args)

    def announce(self):
        self.emit({"type": "system", "subtype": "init", "session_id": self.session_id,
                   "mcp_servers": self.scenario.get("mcp_servers", [])})

    def keep_alive(self):
        return bool(self.run.get("keep_alive", os.environ.get("PK_FAKE_KEEP_ALIVE") == "1"))

    def replay_input(self, text):
        try:
            value = json.loads(text)
        except ValueError:
            return
        if isinstance(value, dict) and value.get("type") == "user":
            self.emit({"type": "user", "isReplay": True, "message": value.get("message", {}),
                       "session_id": self.session_id})

    def line(self, value, parent=None):
        value["parent_tool_use_id"] = parent
        value["session_id"] = self.session_id
        self.emit(value)

    def step(self, step):
        parent = step.get("parent")
        if "text" in step:
            text = step["text"]
            chunks = max(1, int(step.get("chunks", 1)))
            size = -(-len(text) // chunks) or 1
            self.line({"type": "stream_event", "event": {"type": "message_start"}}, parent)
            for i in range(0, max(len(text), 1), size):
                self.line({"type": "stream_event", "event": {
                    "type": "content_block_delta", "delta": {"type": "text_delta", "text": text[i:i + size]}}},
                    parent)
            self.line({"type": "stream_event", "event": {"type": "content_block_stop"}}, parent)
            message = {"content": [{"type": "text", "text": text}]}
            if "usage" in step:
                message["usage"] = step["usage"]
            self.line({"type": "assistant", "message": message}, parent)
        elif "thinking" in step:
            self.line({"type": "stream_event", "event": {
                "type": "content_block_delta", "delta": {"type": "thinking_delta", "thinking": step["thinking"]}}},
                parent)
        elif "tool" in step:
            tool_id = step.get("id") or self.next_id("toolu_fake_")
            self.line({"type": "assistant", "message": {"content": [
                {"type": "tool_use", "id": tool_id, "name": step["tool"], "input": step.get("input", {})}]}}, parent)
            if step.get("run"):
                step = dict(step, result=self.run_tool(step["tool"], step.get("input", {})))
            if "result" in step:
                self.line({"type": "user", "message": {"content": [
                    {"type": "tool_result", "tool_use_id": tool_id, "content": step["result"],
                     "is_error": bool(step.get("is_error", False))}]}}, parent)
        elif "todos" in step:
            self.line({"type": "assistant", "message": {"content": [
                {"type": "tool_use", "id": self.next_id("toolu_fake_"), "name": "TodoWrite",
                 "input": {"todos": step["todos"]}}]}})
        elif "done" in step:
            self.result(step["done"] or {})
        elif "judge" in step:
            self.emit(dict({"type": "result", "subtype": "success", "is_error": False}, **(step["judge"] or {})))
        elif "garbage" in step:
            self.raw(step["garbage"])
        elif "hang" in step:
            self.log({"hanging": os.getpid()})
            while True:
                time.sleep(60)
        elif "write_file" in step:
            self.write_file(step["write_file"] or {})
        elif "mcp_client" in step:
            self.mcp_client(step["mcp_client"] or {}, parent)
        elif "ipc_lines" in step:
            self.ipc_lines(step["ipc_lines"] or {})
        elif "usage_limit" in step:
            limit = step["usage_limit"] or {}
            resets_at = limit.get("resets_at", int(time.time()) + 3600)
            self.line({"type": "rate_limit_event", "rate_limit_info": {
                "status": "rejected", "rateLimitType": limit.get("window", "five_hour"),
                "resetsAt": resets_at, "utilization": 100}})
            self.result({"subtype": "success", "is_error": True,
                         "result": limit.get("message", "Claude AI usage limit reached|%d" % resets_at)})
            self.finish(limit.get("exit", 1))
        elif "renew_sign_in" in step:
            self.renew_sign_in(step["renew_sign_in"] or {})
        elif "signed_out" in step:
            how = step["signed_out"] or {}
            text = how.get("message", "Invalid API key · Please run /login")
            self.line({"type": "assistant", "error": "authentication_failed",
                       "message": {"content": [{"type": "text", "text": text}]}})
            self.result({"subtype": "success", "is_error": True, "result": text})
            self.finish(how.get("exit", 1))
        else:
            raise SystemExit("fake_claude: unknown step %r" % (step,))

    def write_file(self, how):
        folder = os.getcwd()
        name = os.path.basename(folder)
        path = how["path"].replace("{folder}", name)
        if os.path.isabs(path) or ".." in path.split("/"):
            raise SystemExit("fake: write_file needs a path inside its folder, not %r" % path)
        with open(os.path.join(folder, path), "w", encoding="utf-8") as f:
            f.write(how.get("text", "").replace("{folder}", name))
        self.log({"wrote_file": os.path.join(folder, path)})

    def renew_sign_in(self, how):
        expires = int(time.time() * 1000) + int(how.get("hours", 1) * 3600 * 1000)
        creds = json.dumps({"claudeAiOauth": {"accessToken": "fake-renewed", "expiresAt": expires}})
        path = os.environ.get("FAKE_SECURITY_STORE")
        if not path:
            folder = os.path.join(os.environ["HOME"], ".claude")
            os.makedirs(folder, mode=0o700, exist_ok=True)
            target = os.path.join(folder, ".credentials.json")
            fd = os.open(target + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(creds)
            os.replace(target + ".new", target)
            self.log({"renewed_sign_in": expires})
            return
        try:
            with open(path, encoding="utf-8") as f:
                items = json.load(f)
        except FileNotFoundError:
            items = {}
        accounts = items.setdefault("Claude Code-credentials", {})
        account = next(iter(accounts), "claude")
        accounts[account] = creds
        with open(path, "w", encoding="utf-8") as f:
            json.dump(items, f)
        self.log({"renewed_sign_in": expires})

    def mcp_config(self):
        for i, arg in enumerate(self.args[:-1]):
            if arg == "--mcp-config":
                value = self.args[i + 1]
                if value.lstrip().startswith("{"):
                    return json.loads(value)
                with open(value, encoding="utf-8") as f:
                    return json.load(f)
        return None

    def mcp_entry(self, server):
        """The entry of that server in the run's --mcp-config, or (None, why)."""
        try:
            entry = ((self.mcp_config() or {}).get("mcpServers") or {}).get(server)
        except (OSError, ValueError) as e:
            return None, "unreadable --mcp-config: %s" % e
        return entry, None if entry is not None else "no server %r in --mcp-config" % server

    def mcp_client(self, how, parent):
        server = how.get("server", "pellakin")
        calls = how.get("calls", [])
        ids = [self.next_id("toolu_mcp_") for _ in calls]
        for tool_id, call in zip(ids, calls):
            self.line({"type": "assistant", "message": {"content": [
                {"type": "tool_use", "id": tool_id, "name": "mcp__%s__%s" % (server, call["name"]),
                 "input": call.get("arguments", {})}]}}, parent)
        report = self.run_mcp_client(how)
        results = report.get("results", [])
        for i, tool_id in enumerate(ids):
            if i < len(results):
                texts = [c.get("text", "") for c in results[i].get("content", []) if isinstance(c, dict)]
                content, failed = "\n".join(texts), bool(results[i].get("isError", False))
            else:
                content, failed = report.get("error", "no answer"), True
            self.line({"type": "user", "message": {"content": [
                {"type": "tool_result", "tool_use_id": tool_id, "content": content, "is_error": failed}]}}, parent)
        text = json.dumps(report, ensure_ascii=False, separators=(",", ":"))
        self.line({"type": "assistant", "message": {"content": [{"type": "text", "text": text}]}}, parent)

    def result(self, done):
        usage = {
            "input_tokens": done.get("input_tokens", 0),
            "output_tokens": done.get("output_tokens", 0),
            "cache_read_input_tokens": done.get("cache_read_tokens", 0),
            "cache_creation_input_tokens": done.get("cache_write_tokens", 0),
            "cache_creation": {"ephemeral_1h_input_tokens": done.get("cache_write_1h_tokens", 0)},
        }
        cost = done.get("cost_usd", 0.0)
        model = {
            "inputTokens": usage["input_tokens"], "outputTokens": usage["output_tokens"],
            "cacheReadInputTokens": usage["cache_read_input_tokens"],
            "cacheCreationInputTokens": usage["cache_creation_input_tokens"],
            "cacheCreationEphemeral1hInputTokens": done.get("cache_write_1h_tokens", 0),
            "costUSD": cost, "contextWindow": done.get("context_window", 200000),
        }
        name = done.get("model", "claude-fake-model")
        line = {"type": "result", "subtype": done.get("subtype", "success"),
                "is_error": bool(done.get("is_error", False)), "result": done.get("result", ""),
                "session_id": self.session_id, "duration_ms": done.get("duration_ms", 1000),
                "total_cost_usd": cost, "usage": usage, "modelUsage": {name: model},
                "permission_denials": done.get("denials", [])}
        if "num_turns" in done:
            line["num_turns"] = done["num_turns"]
        if done.get("per_turn"):
            line["model_usage_since_last_result"] = {name: model}
        self.emit(line)


class FakeCodex(Fake):
    def begin(self):
        self.start_input_reader()
        if self.run.get("read_input", False):
            self.wait_eof()
        self.emit({"type": "thread.started", "thread_id": self.session_id})

    def item(self, kind, item):
        self.emit({"type": kind, "item": item})

    def step(self, step):
        if "text" in step:
            self.item("item.completed", {"id": self.next_id("item_"), "type": "agent_message", "text": step["text"]})
        elif "thinking" in step:
            pass  # codex streams no thinking that the engine reads
        elif "tool" in step:
            self.tool(step)
        elif "todos" in step:
            items = [{"text": t.get("content", ""), "completed": t.get("status") == "completed"} for t in step["todos"]]
            self.item("item.updated", {"id": self.next_id("item_"), "type": "todo_list", "items": items})
        elif "done" in step:
            done = step["done"] or {}
            cached = done.get("cache_read_tokens", 0)
            self.emit({"type": "turn.completed", "usage": {
                "input_tokens": done.get("input_tokens", 0) + cached, "cached_input_tokens": cached,
                "output_tokens": done.get("output_tokens", 0)}})
        elif "rate_limits" in step:
            self.session_log({"type": "event_msg", "payload": {"type": "token_count",
                                                                "rate_limits": step["rate_limits"]}})
        elif "usage_limit" in step:
            limit = step["usage_limit"] or {}
            self.emit({"type": "turn.failed", "error": {"message": limit.get(
                "message", "You've hit your usage limit. Try again in 2 hours.")}})
            self.finish(limit.get("exit", 1))
        elif "signed_out" in step:
            how = step["signed_out"] or {}
            self.emit({"type": "turn.failed", "error": {"message": how.get(
                "message", "Your access token could not be refreshed. Please log out and sign in again.")}})
            self.finish(how.get("exit", 1))
        elif "mcp_client" in step:
            how = step["mcp_client"] or {}
            report = self.run_mcp_client(how)
            results = report.get("results", [])
            for i, call in enumerate(how.get("calls", [])):
                failed = i >= len(results) or bool(results[i].get("isError", False))
                self.item("item.completed", {"id": self.next_id("item_"), "type": "mcp_tool_call",
                                             "server": how.get("server", "pellakin"), "tool": call["name"],
                                             "status": "failed" if failed else "completed"})
            self.item("item.completed", {"id": self.next_id("item_"), "type": "agent_message",
                                         "text": json.dumps(report, ensure_ascii=False, separators=(",", ":"))})
        elif "ipc_lines" in step:
            self.ipc_lines(step["ipc_lines"] or {})
        else:
            raise SystemExit("fake_codex: unknown step %r" % (step,))

    def mcp_entry(self, server):
        """The server's entry as its "-c mcp_servers.<name>.<key>=<value>" options give it."""
        import re

        prefix, entry = "mcp_servers.%s." % server, {}
        for i, arg in enumerate(self.args[:-1]):
            value = self.args[i + 1]
            if arg != "-c" or not value.startswith(prefix) or "=" not in value:
                continue
            key, _, text = value[len(prefix):].partition("=")
            if key in ("command", "args", "url"):
                entry[key] = json.loads(text)
            elif key == "env":
                quoted = r'"((?:[^"\\]|\\.)*)"'
                entry["env"] = {json.loads('"%s"' % k): json.loads('"%s"' % v)
                                for k, v in re.findall(quoted + r"\s*=\s*" + quoted, text)}
        return (entry, None) if entry else (None, "no server %r in the -c options" % server)

    def session_log(self, record):
        home = os.environ.get("CODEX_HOME") or os.path.join(os.environ["HOME"], ".codex")
        day = time.strftime("%Y/%m/%d")
        folder = os.path.join(home, "sessions", day)
        os.makedirs(folder, exist_ok=True)
        name = "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S"), self.session_id)
        record = dict({"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}, **record)
        with open(os.path.join(folder, name), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def tool(self, step):
        name = step["tool"]
        tool_input = step.get("input", {})
        item_id = step.get("id") or self.next_id("item_")
        failed = bool(step.get("is_error", False))
        status = "failed" if failed else "completed"
        if name == "Bash" or "command" in tool_input:
            command = tool_input.get("command", "")
            self.item("item.started", {"id": item_id, "type": "command_execution", "command": command,
                                       "status": "in_progress"})
            if step.get("run"):
                step = dict(step, result=self.run_tool(name, tool_input))
            self.item("item.completed", {"id": item_id, "type": "command_execution", "command": command,
                                         "aggregated_output": step.get("result", ""),
                                         "exit_code": step.get("exit_code", 1 if failed else 0), "status": status})
        elif name in ("Edit", "Write", "MultiEdit", "file_change"):
            paths = tool_input.get("paths") or [tool_input.get("file_path", "")]
            self.item("item.completed", {"id": item_id, "type": "file_change", "status": status,
                                         "changes": [{"path": p, "kind": "update"} for p in paths]})
        elif name == "WebSearch":
            self.item("item.completed", {"id": item_id, "type": "web_search", "query": tool_input.get("query", "")})
        else:
            if name.startswith("mcp__"):
                server, _, tool = name[5:].partition("__")
            else:
                server, _, tool = name.partition(".")
            self.item("item.completed", {"id": item_id, "type": "mcp_tool_call", "server": server, "tool": tool,
                                         "status": status})


# How the engine starts each program to ask it for its models (fake_model_list.py answers).
MODEL_LIST_ARGS = {
    "claude": ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"],
    "codex": ["app-server"],
}


def main(program):
    # PK_FAKE_VERSION: what `--version` prints (e.g. "2.1.314 (fake)"). As the real programs do,
    # a version question never plays the scenario: its steps would run in the asker's folder.
    if sys.argv[1:] == ["--version"]:
        print(os.environ.get("PK_FAKE_VERSION", "2.0.0 (fake " + program + ")"))
        sys.exit(0)
    if sys.argv[1:] == MODEL_LIST_ARGS[program]:
        import fake_model_list
        fake_model_list.answer(program)
    fake = FakeClaude(program) if program == "claude" else FakeCodex(program)
    if fake.args[:1] == ["auth"] and program == "claude":
        import fake_sign_in
        fake.log_start()
        fake_sign_in.claude_auth(fake)
    elif fake.args[:1] == ["login"] and program == "codex":
        import fake_sign_in
        fake.log_start()
        fake_sign_in.codex_login(fake)
    fake.main()
